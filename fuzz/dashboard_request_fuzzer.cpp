// The dashboard's request handling fed whole HTTP requests: the parser with the
// connection's limits, the framing rules, then the host guard and the routes. Nothing
// crashes, and nothing but a request for this listener's exact Host is answered past
// the guard.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "client/dashboard/routes.h"
#include "client/http/connection.h"
#include "client/http/request_framing.h"
#include "client/local_view.h"
#include "fuzz_check.h"

namespace {

using namespace mossgate;
using namespace mossgate::client;

constexpr std::string_view kAddress = "127.0.0.1:17789";

const Handler& routes() {
  static const Handler handler = [] {
    auto view = std::make_shared<LocalView>();
    view->state = std::string(kStateConnected);
    view->mappings = std::make_shared<const std::vector<core::View>>(1);
    std::shared_ptr<const LocalView> fixed = view;
    auto made = makeRoutes(
        std::string(kAddress), [fixed] { return fixed; }, ClientAPI{});
    fuzz::fuzzCheck(made.ok(), "the routes cannot be made");
    return *made;
  }();
  return handler;
}

bool forThisListener(const Request& req) {
  auto hosts = req.equal_range(http::field::host);
  bool hostMatches = hosts.first != hosts.second && hosts.first->value() == kAddress;
  std::string_view target = req.target();
  bool absoluteMatches = target.find(kAddress) != std::string_view::npos;
  return hostMatches || absoluteMatches;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderBytes);
  parser.body_limit(kBodyBytes);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  if (refusedFraming(parser.get().base())) return 0;
  if (!parser.is_done()) return 0;
  Request req = parser.release();
  Reply reply = routes()(req);
  if (auto* res = std::get_if<Response>(&reply)) {
    if (res->result() != http::status::misdirected_request) {
      fuzz::fuzzCheck(forThisListener(req), "a request for another host was answered past the guard");
    }
  } else {
    // Only the traffic history goes to the server; it is not run here.
    fuzz::fuzzCheck(forThisListener(req), "a request for another host reached the server");
  }
  return 0;
}
