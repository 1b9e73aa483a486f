#include "client/ssh/console_grant.h"

#include "client/ssh/account_action.h"
#include "client/ssh/grant_rules.h"
#include "client/ssh/maintenance_tunnel.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/scope_exit.h"
#include "core/text.h"
#include "platform/trusted_path.h"

namespace mossgate::client {

core::Status runConsoleSSHGrant(boost::asio::io_context& loop, const core::Context& ctx,
                                const std::filesystem::path& workDir,
                                const std::filesystem::path& interpreter,
                                const std::filesystem::path& script, const Options& options,
                                const ClientAPI& client, const core::SSHAccess& grant, bool* cleanedUp) {
  // frpc runs with the service's rights for the tunnel: like the scripts, it is checked
  // up to the root for every grant, before anything is made for it.
  if (core::Status trusted = platform::checkTrustedPath(core::pathFromText(options.frpc));
      !trusted.ok()) {
    return trusted;
  }
  // Cleanup runs last on every way out, under a limit that no stop can cut short, so that
  // no temporary account outlives its grant.
  core::ScopeExit cleanup{[&] {
    auto limit = core::Context::background().withTimeout(kCleanupLimit);
    auto done = runSSHAccountAction(limit, interpreter, script, kCleanupMode, &grant);
    if (cleanedUp) *cleanedUp = done.ok();
    if (!done.ok()) {
      core::logLine(std::string(kCleanupFailedLog) + grant.id + ": " + done.error().message());
    }
  }};

  std::string fingerprint;
  {
    auto prepared =
        runSSHAccountAction(ctx.withTimeout(kPrepareLimit), interpreter, script, kPrepareMode, &grant);
    if (!prepared.ok()) return prepared.error();
    fingerprint = std::string(core::trimSpace(*prepared));
  }
  if (!validHostFingerprint(fingerprint)) return core::Error(std::string(kBadFingerprintText));
  return runMaintenanceTunnel(loop, ctx, grant.id, fingerprint, workDir, options, client);
}

}  // namespace mossgate::client
