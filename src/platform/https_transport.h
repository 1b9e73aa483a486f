// The HTTPS transport under the management client: one request in, status and a
// capped body out. Implementations verify the server against the system's trust
// store, never follow redirects, take the proxy from HTTPS_PROXY/NO_PROXY only (on
// Windows, without HTTPS_PROXY, from the machine's WinHTTP proxy; proxy_rules.h) and
// abort at once when the request's Context ends.
//
//   auto transport = makeHttpsTransport(std::chrono::seconds(22));
//   HttpRequest request{"GET", "https://manage.example/api/device/config", {}, std::nullopt};
//   Result<HttpResponse> r = transport->send(given<Context>(), request);
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace mossgate::platform {

// A request that reached no server: the connection was refused or found no route, the
// server's name was not found, or no answer came within the limit. The error's message
// says which; recognise it with core::isError. Every other failure without an answer
// (TLS, a proxy's refusal, a malformed address) is not this one: the server, or the
// way to it, answered and is wrong.
extern const core::Error errUnreachable;

// Answers are read through this limit; a body cut by it fails to decode later.
inline constexpr std::size_t kMaxAnswerBytes = 1048576;

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // at most kMaxAnswerBytes
  bool truncated = false;
};

class HttpsTransport {
 public:
  virtual ~HttpsTransport() = default;
  // A failure to connect, TLS, the handle's time limit or the Context's end is an Error.
  virtual core::Result<HttpResponse> send(const core::Context& ctx, const HttpRequest& request) = 0;
};

// How a failed request names itself at the head of its error: Get "https://...".
std::string requestName(const HttpRequest& request);

// The platform's transport with an overall limit per request (connect to last byte),
// timed by the clock of the request's Context where the program keeps the time itself
// (Linux; WinHTTP times its own limits). Transports made by this function share idle connections among the requests of one
// thread (on Windows, WinHTTP pools them for the whole process).
std::shared_ptr<HttpsTransport> makeHttpsTransport(std::chrono::milliseconds limit);

}  // namespace mossgate::platform
