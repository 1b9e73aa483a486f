// The dashboard's request handler: the host guard in front of the route table.
//
//   #include "client/http/http_server.h"
//   auto& server = given<std::unique_ptr<HttpServer>>();
//   std::atomic<std::shared_ptr<const LocalView>> view;
//   auto handler = makeRoutes(server->address(), [&] { return view.load(); }, given<ClientAPI>());
//   if (!handler.ok()) return handler.error();    // a page file missing from the build
//   server->start(*handler);
//
// makeRoutes(address, view, api) answers, in this order:
//   - a host (Host header, or the authority of an absolute target) other than exactly
//     `address`: 421 "invalid host", plain text, no other security headers;
//   - a path not in canonical form (see cleanPath): 301 to the clean path, query kept;
//   - an unknown path: 404; a known one with a method other than GET or HEAD: 405;
//   - GET / /status.js /style.css (page files), /status (the view from `view`),
//     /traffic-history (through `api`, at most kTrafficInFlight calls at once, only
//     for the page's own requests: see traffic_history.h), /icon.svg /traffic.js
//     /traffic.css /certificate.js (assets). HEAD answers with the GET headers and no body.
// Every answer past the guard carries X-Content-Type-Options, Content-Security-Policy
// and Cache-Control ("no-store" unless the route says otherwise).
#pragma once

#include <string>
#include <string_view>

#include "client/api/client_api.h"
#include "client/http/http_types.h"
#include "client/dashboard/status_handler.h"
#include "core/result.h"

namespace mossgate::client {

inline constexpr std::string_view kInvalidHostText = "invalid host";
inline constexpr std::string_view kNotFoundText = "404 page not found";
inline constexpr std::string_view kMethodNotAllowedText = "Method Not Allowed";
inline constexpr std::string_view kAllowedMethods = "GET, HEAD";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; frame-ancestors 'none'; base-uri 'none'";

// `address` is the listener's own address text, e.g. "127.0.0.1:17789". Fails only
// when a page file or asset is missing from the build.
core::Result<Handler> makeRoutes(std::string address, ViewSource view, ClientAPI api);

}  // namespace mossgate::client
