// The one JSON response writer (the dashboard's /status and /traffic-history use it):
// Content-Type "application/json; charset=utf-8", Cache-Control "no-store", compact
// JSON (with < > & U+2028 U+2029 escaped) and one line feed.
//
//   #include "core/records_json.h"
//   Response ok = jsonResponse(http::status::ok, given<core::TrafficSummary>());
//   return jsonResponse(http::status::bad_request, core::json::Object{{"error", "no such range"}});
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/http/http_types.h"
#include "client/http/responses.h"
#include "core/json.h"

namespace mossgate::client {

inline constexpr std::string_view kJSONType = "application/json; charset=utf-8";
inline constexpr std::string_view kNoStore = "no-store";

// The encoded body of a JSON response: the compact value and a line feed.
template <typename T>
std::shared_ptr<const std::string> jsonBody(const T& value) {
  std::string text = core::json::encode(value);
  text += '\n';
  return std::make_shared<const std::string>(std::move(text));
}

// A JSON response from an already encoded body (see jsonBody).
inline Response jsonResponse(http::status status, std::shared_ptr<const std::string> body) {
  Response res = bytesResponse(status, kJSONType, std::move(body));
  res.set(http::field::cache_control, kNoStore);
  return res;
}

template <typename T>
Response jsonResponse(http::status status, const T& value) {
  return jsonResponse(status, jsonBody(value));
}

}  // namespace mossgate::client
