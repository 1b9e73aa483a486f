#include "client/tunnel/admin_status_query.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "client/tunnel/mapping_status.h"
#include "client/tunnel/tunnel_config.h"
#include "core/base64.h"
#include "core/host_port.h"
#include "core/json.h"
#include "core/loop_timer.h"

namespace mossgate::core::json {

template <>
struct Fields<client::ProxyStatus> {
  static constexpr auto list = std::tuple{
      field("name", &client::ProxyStatus::name),
      field("status", &client::ProxyStatus::status),
      field("err", &client::ProxyStatus::err),
  };
};

}  // namespace mossgate::core::json

namespace mossgate::client {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kQueryLimit = std::chrono::seconds(2);
constexpr std::string_view kStatusPath = "/api/status";
constexpr std::string_view kProxyKind = "tcp";
constexpr std::string_view kDefaultHTTPPort = "80";
// Beast reads as much as the buffer has room for, at least 512 bytes: an empty buffer
// would take the 130 KB answer for 1,000 proxies in some 260 reads, each its own pass
// through the event loop. With this room it takes three; 64 KiB is Beast's largest read.
constexpr std::size_t kAnswerReadRoom = 64 * 1024;

std::string proxyKey(const std::string& name) {
  auto dot = name.find('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

}  // namespace

AdminAnswer decodeAdminAnswer(std::string_view body) {
  // Every member must have the shape of a proxy list, not only "tcp": an answer that
  // does not fit is not trusted at all.
  std::map<std::string, std::vector<ProxyStatus>> answer;
  if (!core::json::decode(body, answer).ok()) return {};
  AdminAnswer decoded;
  // An object with no member, not a JSON null (which decodes the same).
  decoded.notLoggedIn = answer.empty() && body.find('{') != std::string_view::npos;
  auto tcp = answer.find(std::string(kProxyKind));
  if (tcp == answer.end()) return decoded;
  // A reload while frpc has no session lists every proxy as "wait start" until it is
  // logged in again; logged in, only proxies just added wait, for one round trip.
  bool allWaiting = !tcp->second.empty();
  for (ProxyStatus& entry : tcp->second) {
    allWaiting = allWaiting && entry.status == kProxyWaitingForServer;
    std::string key = proxyKey(entry.name);
    decoded.proxies.insert_or_assign(std::move(key), std::move(entry));
  }
  decoded.notLoggedIn = allWaiting;
  return decoded;
}

// Shared with the handlers in flight, so that an exchange cut short may still complete
// its operations after the query object has gone.
struct AdminStatusQuery::State : std::enable_shared_from_this<State> {
  State(asio::io_context& io, std::shared_ptr<core::Clock> clock)
      : resolver(io), socket(io), timer(io, std::move(clock)) {}

  tcp::resolver resolver;
  tcp::socket socket;
  core::LoopTimer timer;
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  http::response_parser<http::string_body> parser;
  Done done;
  bool finished = false;

  void finish(AdminAnswer answer) {
    if (finished) return;
    finished = true;
    timer.cancel();
    Done callback = std::move(done);
    if (callback) callback(std::move(answer));
  }

  void abort() {
    if (finished) return;
    error_code ignored;
    resolver.cancel();
    socket.close(ignored);  // the operation in progress completes with an error
  }

  void connected(const error_code& ec) {
    if (ec || finished) return finish({});
    http::async_write(
        socket, request, [self = shared_from_this()](const error_code& written, std::size_t) {
          if (written || self->finished) return self->finish({});
          http::async_read(self->socket, self->buffer, self->parser,
                           [self](const error_code& read, std::size_t) {
                             if (read) return self->finish({});
                             const auto& answer = self->parser.get();
                             self->finish(answer.result_int() == 200 ? decodeAdminAnswer(answer.body())
                                                                     : AdminAnswer{});
                           });
        });
  }
};

AdminStatusQuery::AdminStatusQuery(asio::io_context& io, std::shared_ptr<core::Clock> clock)
    : state_(std::make_shared<State>(io, std::move(clock))) {}

// An exchange still running ends with its handlers, which keep the state; nobody is told.
AdminStatusQuery::~AdminStatusQuery() {
  if (state_->finished) return;
  state_->done = nullptr;
  state_->abort();
}

void AdminStatusQuery::start(const std::string& address, const std::string& password, Done done) {
  std::shared_ptr<State> shared = state_;
  State& s = *shared;
  s.done = std::move(done);
  // "host:port" as the URL's authority; without a port (or an empty one) HTTP's default.
  std::optional<core::HostPort> hostPort = core::splitHostPort(address);
  if (!hostPort && address.find(':') == std::string::npos) hostPort = core::HostPort{address, ""};
  std::optional<std::uint16_t> port;
  if (hostPort && !hostPort->host.empty()) {
    port = core::parsePort(hostPort->port.empty() ? kDefaultHTTPPort : hostPort->port);
  }
  if (!port) return s.finish({});

  s.request.method(http::verb::get);
  s.request.target(kStatusPath);
  s.request.version(11);
  s.request.set(http::field::host, address);
  s.request.set(http::field::authorization,
                "Basic " + core::encodeBase64(std::string(kAdminUser) + ":" + password));
  s.parser.body_limit(kMaxAdminAnswerBytes);
  s.buffer.reserve(kAnswerReadRoom);

  // The timer's call holds the state only weakly: a state that holds itself never goes.
  std::weak_ptr<State> weak = shared;
  s.timer.expiresAfter(kQueryLimit, [weak] {
    if (auto state = weak.lock()) state->abort();
  });

  // A numeric address (the usual 127.0.0.1) needs no resolver and so no resolver thread.
  error_code notNumeric;
  auto ip = asio::ip::make_address(hostPort->host, notNumeric);
  if (!notNumeric) {
    s.socket.async_connect(tcp::endpoint(ip, *port),
                           [shared](const error_code& ec) { shared->connected(ec); });
    return;
  }
  s.resolver.async_resolve(hostPort->host, std::to_string(*port),
                           [shared](const error_code& ec, const tcp::resolver::results_type& endpoints) {
                             if (ec || shared->finished) return shared->finish({});
                             asio::async_connect(
                                 shared->socket, endpoints,
                                 [shared](const error_code& connectError, const tcp::endpoint&) {
                                   shared->connected(connectError);
                                 });
                           });
}

void AdminStatusQuery::cancel() { state_->abort(); }

}  // namespace mossgate::client
