// The request and response types of the loopback HTTP server, and what a handler gives
// back: a finished response, or blocking work that finishes one off the server's threads.
//
//   #include "client/http/responses.h"
//   Handler handler = [](const Request& req) -> Reply {
//     if (req.target() == "/slow") {
//       return Pending{[](const core::Context&) { return plainText(http::status::ok, "done"); }};
//     }
//     return plainText(http::status::not_found, "404 page not found");
//   };
//
// A handler is a pure function of the request, so routing is tested without sockets.
#pragma once

#include <functional>
#include <variant>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "client/http/shared_body.h"
#include "core/context.h"

namespace mossgate::client {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<SharedBody>;

// Work that may block (a call to the management server). The server runs it on a
// worker thread with a context that ends when the client goes away or the server closes.
struct Pending {
  std::function<Response(const core::Context& ctx)> work;
};

using Reply = std::variant<Response, Pending>;
using Handler = std::function<Reply(const Request& req)>;

}  // namespace mossgate::client
