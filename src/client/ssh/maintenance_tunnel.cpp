#include "client/ssh/maintenance_tunnel.h"

#include <map>

#include "client/api/credentials.h"
#include "client/api/default_server.h"
#include "client/ssh/grant_rules.h"
#include "client/tunnel/status_collection.h"
#include "client/tunnel/tunnel.h"
#include "core/json.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/scope_exit.h"
#include "platform/file_system.h"
#include "platform/system_info.h"

namespace mossgate::client {

namespace {

constexpr std::size_t kRequestIDBytes = 12;

// The ID goes in without URL escaping; the 24 hex digits that runMaintenanceSSH requires need
// none.
std::string accessPath(const std::string& accessID, std::string_view ending) {
  return "ssh-access/" + accessID + std::string(ending);
}

// The instant on `ctx`'s clock at which the wall-clock time `endsAt` comes.
core::Clock::time_point steadyDeadline(const core::Context& ctx, const core::Time& endsAt) {
  core::Time now = ctx.clock()->wallTime();
  std::int64_t seconds = endsAt.unixSeconds() - now.unixSeconds();
  constexpr std::int64_t kFarSeconds = 10LL * 365 * 24 * 3600;
  if (seconds > kFarSeconds) seconds = kFarSeconds;
  if (seconds < -kFarSeconds) seconds = -kFarSeconds;
  auto offset =
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(endsAt.nanoseconds() - now.nanoseconds());
  return ctx.now() + std::chrono::duration_cast<core::Clock::duration>(offset);
}

bool keepsTunnelOpen(std::string_view state) {
  return state == kStateStarting || state == kStateReady || state == kStateUsed;
}

}  // namespace

void endMaintenanceSSH(const ClientAPI& client, const std::string& accessID) {
  core::json::Object body;
  // Not derived from the caller's context, which may already be cancelled or past its deadline
  // when the end has to go out.
  auto ctx = core::Context::background().withTimeout(kEndCallLimit);
  static_cast<void>(client.call<IgnoredAnswer>(ctx, "POST", accessPath(accessID, "/end"), &body));
}

core::Status runMaintenanceTunnel(boost::asio::io_context& loop, const core::Context& ctx,
                                  const std::string& accessID, const std::string& fingerprint,
                                  const std::filesystem::path& workDir, const Options& options,
                                  const ClientAPI& client) {
  // It will hold the device token, the frp token and the admin password.
  auto folder = platform::createPrivateDirectory(workDir, kTunnelFolderPrefix);
  if (!folder.ok()) return folder.error();
  core::ScopeExit removeFolder{[dir = *folder] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);  // links inside are removed, never followed
  }};

  core::json::Object approveBody{{"fingerprint", fingerprint}};
  auto approved =
      client.call<core::ApproveReply>(ctx, "POST", accessPath(accessID, "/approve"), &approveBody);
  if (!approved.ok()) return approved.error();
  const core::ApproveReply& reply = approved->answer;
  core::ScopeExit postEnd{[&] { endMaintenanceSSH(client, accessID); }};

  if (!validApproveReply(reply, accessID, client.creds.id, endpointHost(kDefaultServer))) {
    return core::Error(std::string(kBadApproveReplyText));
  }

  core::Context tunnelCtx = ctx.withDeadline(steadyDeadline(ctx, reply.access.endsAt));
  Options tunnelOptions = options;
  tunnelOptions.data = core::pathText(*folder);
  Tunnel tunnel(loop, tunnelOptions,
                client.creds);  // destroyed first: stops frpc before the end is posted
  if (auto applied = tunnel.apply(tunnelCtx, reply.tunnel); !applied.ok()) return applied;

  std::string lastState;
  while (!tunnelCtx.done()) {
    bool ready = false;
    if (tunnel.alive()) {
      auto results =
          readResults(loop, tunnelCtx, tunnel.admin(), tunnel.password(), reply.tunnel.mappings);
      ready = !results.empty() && results.front().status == kStateReady;
    }
    std::map<std::string, bool> heartbeat{{"ready", ready}};
    auto beat =
        client.call<core::SSHAccess>(tunnelCtx, "POST", accessPath(accessID, "/heartbeat"), &heartbeat);
    if (!beat.ok()) return beat.error();
    const core::SSHAccess& answer = beat->answer;
    if (!keepsTunnelOpen(answer.state)) break;
    if (answer.state != lastState) {
      core::logLine(std::string(kStateLogPrefix) + answer.state);
      lastState = answer.state;
    }
    if (!core::pause(tunnelCtx, kHeartbeatInterval)) break;
  }
  return {};
}

core::Status runMaintenanceSSH(boost::asio::io_context& loop, const core::Context& ctx,
                               const std::string& requestID, const std::string& fingerprint,
                               const std::string& workDir, const Options& options) {
  if (!platform::runningElevated()) return core::Error(std::string(kNotElevatedText));
  if (!validHex(requestID, kRequestIDBytes)) return core::Error(std::string(kBadRequestIDText));
  // The folder will hold secrets and the process runs elevated: it must be one that only
  // administrators control, named absolutely, not through a link.
  std::filesystem::path work = core::pathFromText(workDir);
  if (workDir.empty() || options.server != kDefaultServer || !work.is_absolute() ||
      !platform::checkProtectedDirectory(work).ok()) {
    return core::Error(std::string(kBadWorkOrServerText));
  }
  // Checked as for console grants, before anything is created.
  if (!validHostFingerprint(fingerprint)) return core::Error(std::string(kBadFingerprintText));
  auto creds = loadCredentials(core::pathFromText(options.data));
  if (!creds.ok()) return creds.error();
  ClientAPI client = newAPI(*creds, options, kSSHCallLimit);
  return runMaintenanceTunnel(loop, ctx, requestID, fingerprint, work, options, client);
}

}  // namespace mossgate::client
