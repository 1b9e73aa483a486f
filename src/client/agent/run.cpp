#include "client/agent/run.h"

#include <thread>

#include "client/agent/agent.h"
#include "client/api/credentials.h"
#include "client/http/http_server.h"
#include "client/dashboard/routes.h"
#include "core/host_port.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/version.h"

namespace mossgate::client {

core::Status run(boost::asio::io_context& loop, const core::Context& ctx, const Options& options) {
  auto creds = loadCredentials(core::pathFromText(options.data));
  if (!creds.ok()) return creds.error();

  auto address = core::splitHostPort(options.listen);
  if (!address || address->host != "127.0.0.1") return core::Error(std::string(kLoopbackOnly));
  auto port = core::parsePort(address->port);
  if (!port) return core::Error("listen tcp " + options.listen + ": invalid port");
  auto server = HttpServer::listen(address->host, *port);
  if (!server.ok()) return server.error();

  Agent agent(loop, newAPI(*creds, options), options, *creds);
  agent.publish(initialView());
  auto handler = makeRoutes((*server)->address(), [&agent] { return agent.view(); }, agent.api());
  if (!handler.ok()) return handler.error();
  (*server)->start(std::move(*handler));
  // The version leads the log of every agent that started, so a report names what ran.
  core::logLine(core::productNameAndVersion());
  core::logLine(std::string(kDashboardLog) + (*server)->address());

  core::Context loops = ctx.withCancel();
  std::thread sync([&] { agent.sync(loops); });
  agent.report(loops);  // here: this thread would otherwise only wait for the end
  loops.wait();
  sync.join();
  agent.stopTunnel();
  loops.cancel();
  (*server)->close();
  return {};
}

}  // namespace mossgate::client
