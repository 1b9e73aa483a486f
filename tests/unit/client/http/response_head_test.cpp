#include "client/http/response_head.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/beast/http/write.hpp>

#include "client/http/json_response.h"
#include "client/http/responses.h"

namespace mossgate::client {
namespace {

constexpr std::string_view kDate = "Tue, 15 Dec 2026 06:30:00 GMT";

// What Beast's own serializer writes for the message with the Date field set last,
// which is how the server wrote its answers before it formatted heads itself.
std::string beastBytes(Response res) {
  res.set(http::field::date, kDate);
  std::ostringstream out;
  out << res;
  return out.str();
}

std::string ourBytes(const Response& res) {
  std::string head = "left over from the previous answer";
  writeResponseHead(res, kDate, head);
  auto body = bodyBuffer(res);
  return head + std::string(static_cast<const char*>(body.data()), body.size());
}

struct Case {
  const char* name;
  std::function<Response()> make;
};

TEST(ResponseHead, MatchesBeastsSerializer) {
  const std::vector<Case> cases = {
      {"json answer, kept alive",
       [] {
         Response res = jsonResponse(http::status::ok, jsonBody(std::string("状态")));
         res.set("X-Content-Type-Options", kNoSniff);
         res.keep_alive(true);
         return res;
       }},
      {"HTTP/1.0 kept alive",
       [] {
         Response res = plainText(http::status::not_found, "404 page not found");
         res.version(10);
         res.keep_alive(true);
         return res;
       }},
      {"HTTP/1.1 closing",
       [] {
         Response res = plainText(http::status::request_header_fields_too_large, "431");
         res.keep_alive(false);
         return res;
       }},
      {"HEAD: length without a body",
       [] {
         Response res =
             bytesResponse(http::status::ok, "text/css", std::make_shared<const std::string>("body{}"));
         res.body() = nullptr;
         return res;
       }},
      {"redirect with a location",
       [] {
         Response res = bytesResponse(http::status::moved_permanently, "text/html", nullptr);
         res.set(http::field::location, "/status/?a=1");
         return res;
       }},
      {"a reason of its own and an unknown code",
       [] {
         Response res = plainText(http::status::ok, "fine");
         res.result(299);
         res.reason("Quite Fine");
         return res;
       }},
      {"a Date field already set",
       [] {
         Response res = plainText(http::status::ok, "x");
         res.set(http::field::date, "Thu, 01 Jan 1970 00:00:00 GMT");
         res.set(http::field::cache_control, kNoStore);
         return res;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response res = c.make();
    EXPECT_EQ(ourBytes(res), beastBytes(res));
  }
}

}  // namespace
}  // namespace mossgate::client
