// Building responses: bytes with a content type, and the plain-text
// error answers (421, 404, 405, 400, 431).
//
//   auto bytes = std::make_shared<const std::string>("<!doctype html>");
//   Response page = bytesResponse(http::status::ok, "text/html; charset=utf-8", bytes);
//   Response missing = plainText(http::status::not_found, "404 page not found");
//
// The server sets the HTTP version and the connection headers when it writes them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/http/http_types.h"

namespace mossgate::client {

inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kNoSniff = "nosniff";
// The answer to a request the server cannot parse or frame, and to a bad target.
inline constexpr std::string_view kBadRequestText = "400 Bad Request";

// `body` may be nullptr for an empty body; Content-Length is set to its size.
Response bytesResponse(http::status status, std::string_view contentType,
                       std::shared_ptr<const std::string> body);

// Content-Type text/plain, X-Content-Type-Options nosniff, no Content-Length from
// elsewhere, and the message followed by one line feed.
Response plainText(http::status status, std::string_view message);

}  // namespace mossgate::client
