// The parts of a request target that handlers route on: origin form ("/status?x")
// or absolute form ("http://127.0.0.1:17789/status?x"), whose authority then stands
// for the request's host.
//
//   const Request& req = given<Request>();
//   auto target = parseRequestTarget(req.target());
//   if (!target) return {};                              // 400
//   std::string_view host = requestHost(*target, req);   // authority, else Host header
//   if (target->path == "/status") use(host);            // decoded path
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/http/http_types.h"

namespace mossgate::client {

struct RequestTarget {
  std::string authority;  // host and port of an absolute target (userinfo dropped); else empty
  std::string rawPath;    // the path as sent, escapes kept
  std::string path;       // the path with %XX escapes decoded
  std::string rawQuery;   // after "?", as sent
  bool hasQuery = false;  // a "?" was present (possibly with nothing after it)
};

// Nothing for a target that is neither origin nor absolute form, or whose path
// holds a broken %-escape.
std::optional<RequestTarget> parseRequestTarget(std::string_view target);

// The request's host: the authority of an absolute target, else the first Host header
// as received (empty when there is none).
std::string_view requestHost(const RequestTarget& target, const Request& req);

}  // namespace mossgate::client
