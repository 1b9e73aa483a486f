// What both HTTPS transports check before they open anything, written once and in one
// order, each failure headed by the request's name: the Context has not ended, the URL
// is one the transport can reach (`parse`, the platform's own reading of it), the header
// fields are safe to write (header_fields.h), and the proxy for the target is chosen
// (`choose`, the platform's own form of it).
//
//   struct Target { std::string host; };
//   auto parse = [](const std::string& url) -> core::Result<Target> { return Target{url}; };
//   auto choose = [](const Target&) -> core::Result<std::string> { return std::string(); };
//   const HttpRequest& request = given<HttpRequest>();
//   auto start = startRequest(given<Context>(), request, parse, choose);
//   if (!start.ok()) return start.error();   // Get "https://...": only https is allowed
//   core::Error late = requestTimedOut(start->name, std::chrono::seconds(22));
#pragma once

#include <chrono>
#include <string>
#include <type_traits>
#include <utility>

#include "core/context.h"
#include "core/result.h"
#include "platform/header_fields.h"
#include "platform/https_transport.h"

namespace mossgate::platform {

template <typename Target, typename Proxy>
struct RequestStart {
  std::string name;  // requestName(request), the head of every error of the request
  Target target;
  Proxy proxy;
};

template <typename Parse, typename Choose>
auto startRequest(const core::Context& ctx, const HttpRequest& request, Parse parse, Choose choose) {
  using Target = std::decay_t<decltype(*parse(request.url))>;
  using Proxy = std::decay_t<decltype(*choose(std::declval<const Target&>()))>;
  using Start = RequestStart<Target, Proxy>;
  std::string name = requestName(request);
  if (ctx.done()) return core::Result<Start>(core::Error::wrap(ctx.err(), name));
  auto target = parse(request.url);
  if (!target.ok()) return core::Result<Start>(core::Error::wrap(target.error(), name));
  if (auto fields = checkHeaderFields(request.headers); !fields.ok()) {
    return core::Result<Start>(core::Error::wrap(fields.error(), name));
  }
  auto proxy = choose(*target);
  if (!proxy.ok()) return core::Result<Start>(core::Error::wrap(proxy.error(), name));
  return core::Result<Start>(Start{std::move(name), std::move(*target), std::move(*proxy)});
}

// The frame of a platform's transport: the limit per request, and send() as the checks
// of startRequest (with the platform's readings `Parse` and `Choose`) followed by the
// platform's exchange of the started request, `Platform::sendStarted(ctx, request, start)`.
template <typename Platform, auto Parse, auto Choose>
class CheckedTransport : public HttpsTransport {
 public:
  using Start = std::decay_t<decltype(*startRequest(std::declval<const core::Context&>(),
                                                    std::declval<const HttpRequest&>(), Parse, Choose))>;

  explicit CheckedTransport(std::chrono::milliseconds limit) : limit_(limit) {}

  core::Result<HttpResponse> send(const core::Context& ctx, const HttpRequest& request) final {
    auto start = startRequest(ctx, request, Parse, Choose);
    if (!start.ok()) return start.error();
    return static_cast<Platform&>(*this).sendStarted(ctx, request, *start);
  }

 protected:
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
};

// The error of a request that ran out of its limit, worded alike on every platform:
// `Get "https://...": timed out after 22000 ms`.
core::Error requestTimedOut(const std::string& name, std::chrono::milliseconds limit);

}  // namespace mossgate::platform
