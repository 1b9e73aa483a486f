#include "client/ssh/console_grant.h"

#include "client/ssh/account_action.h"
#include "client/ssh/grant_rules.h"
#include "client/ssh/maintenance_tunnel.h"
#include "core/log.h"

namespace mossgate::client {

namespace {

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

core::Status runConsoleSSHGrant(const core::Context& ctx, const std::filesystem::path& workDir,
                                const std::filesystem::path& interpreter,
                                const std::filesystem::path& script, const Options& options,
                                const ClientAPI& client, const core::SSHAccess& grant,
                                bool* cleanedUp) {
  // Cleanup runs last on every way out, under a limit that no stop can cut short, so that
  // no temporary account outlives its grant.
  struct Cleanup {
    const std::filesystem::path& interpreter;
    const std::filesystem::path& script;
    const core::SSHAccess& grant;
    bool* cleanedUp;
    ~Cleanup() {
      auto ctx = core::Context::background().withTimeout(kCleanupLimit);
      auto done = runSSHAccountAction(ctx, interpreter, script, kCleanupMode, &grant);
      if (cleanedUp) *cleanedUp = done.ok();
      if (!done.ok()) {
        core::logLine(std::string(kCleanupFailedLog) + grant.id + ": " + done.error().message());
      }
    }
  } cleanup{interpreter, script, grant, cleanedUp};

  std::string fingerprint;
  {
    auto prepared = runSSHAccountAction(ctx.withTimeout(kPrepareLimit), interpreter, script,
                                        kPrepareMode, &grant);
    if (!prepared.ok()) return prepared.error();
    fingerprint = std::string(trimSpace(*prepared));
  }
  if (!validHostFingerprint(fingerprint)) return core::Error(std::string(kBadFingerprintText));
  return runMaintenanceTunnel(ctx, grant.id, fingerprint, workDir, options, client);
}

}  // namespace mossgate::client
