#include "client/agent/run.h"

#include <charconv>
#include <thread>

#include "client/agent/agent.h"
#include "client/api/credentials.h"
#include "client/dashboard/dashboard_server.h"
#include "client/dashboard/routes.h"
#include "core/log.h"
#include "core/path_text.h"

namespace mossgate::client {

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port", with an IPv6 host in brackets; no port is an error.
std::optional<HostPort> splitHostPort(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

core::Status run(const core::Context& ctx, const Options& options) {
  auto creds = loadCredentials(core::pathFromText(options.data));
  if (!creds.ok()) return creds.error();

  auto address = splitHostPort(options.listen);
  if (!address || address->host != "127.0.0.1") return core::Error(std::string(kLoopbackOnly));
  auto port = parsePort(address->port);
  if (!port) return core::Error("listen tcp " + options.listen + ": invalid port");
  auto server = DashboardServer::listen(address->host, *port);
  if (!server.ok()) return server.error();

  Agent agent(newAPI(*creds, options), options, *creds);
  agent.publish(initialView());
  auto handler = makeRoutes((*server)->address(), [&agent] { return agent.view(); }, agent.api());
  if (!handler.ok()) return handler.error();
  (*server)->start(std::move(*handler));
  core::logLine(std::string(kDashboardLog) + (*server)->address());

  core::Context loops = ctx.withCancel();
  std::thread sync([&] { agent.sync(loops); });
  std::thread report([&] { agent.report(loops); });
  loops.wait();
  sync.join();
  report.join();
  agent.stopTunnel();
  loops.cancel();
  (*server)->close();
  return {};
}

}  // namespace mossgate::client
