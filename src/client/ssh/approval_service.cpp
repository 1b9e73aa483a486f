#include "client/ssh/approval_service.h"

#include "client/api/client_api.h"
#include "client/api/credentials.h"
#include "client/api/default_server.h"
#include "client/ssh/account_action.h"
#include "client/ssh/console_grant.h"
#include "client/ssh/grant_rules.h"
#include "client/ssh/maintenance_tunnel.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/scope_exit.h"
#include "platform/file_system.h"
#include "platform/powershell.h"

namespace mossgate::client {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kAuthorizationFileLimit = 64 * 1024;
constexpr std::string_view kApprovalLog = "SSH approval ";

// authorization.json against device.json: the start-up rule, checked again before each
// grant so that revoking the authorization reaches a running service.
core::Result<core::Credentials> checkDelegation(const fs::path& authorization, const Options& options,
                                                std::string* delegation) {
  auto text =
      platform::readRegularFile(authorization, kAuthorizationFileLimit, platform::FinalLink::kFollow);
  if (!text.ok()) return text.error();
  SSHDelegationFile file;
  if (auto decoded = core::json::decode(*text, file); !decoded.ok()) return decoded.error();
  auto creds = loadCredentials(core::pathFromText(options.data));
  if (!creds.ok() || creds->id != file.id || creds->token != file.token ||
      !validHex(file.delegation, kDelegationBytes)) {
    return core::Error(std::string(kBindingMismatchText));
  }
  if (delegation) *delegation = file.delegation;
  return *creds;
}

// The limit is derived from `ctx`, so a service stop also ends a sweep that is still running. No
// payload is sent, since a sweep does not belong to one grant.
core::Result<std::string> sweep(const core::Context& ctx, const fs::path& interpreter,
                                const fs::path& script) {
  return runSSHAccountAction(ctx.withTimeout(kSweepLimit), interpreter, script, kSweepMode, nullptr);
}

core::Status unsafe(const core::Error& cause) {
  return core::Error::wrap(cause, "unsafe SSH maintenance installation");
}

}  // namespace

core::Status checkApprovalInstallation(const fs::path& executable, const Options& options) {
  const fs::path home = executable.parent_path();
  for (const fs::path& file :
       {executable, home / std::string(kAccountScript), home / std::string(kSettingsScriptName),
        core::pathFromText(options.frpc)}) {
    if (auto st = platform::checkProtectedFile(file, platform::FileReaders::kAnyone); !st.ok()) {
      return unsafe(st.error());
    }
  }
  // The files the two scripts load beside them run with the same rights.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home, ec)) {
    const std::string name = core::pathText(entry.path().filename());
    if (name.rfind(kScriptLibraryPrefix, 0) != 0 || entry.path().extension() != ".ps1") continue;
    if (auto st = platform::checkProtectedFile(entry.path(), platform::FileReaders::kAnyone); !st.ok()) {
      return unsafe(st.error());
    }
  }
  const fs::path approvalDir = home / std::string(kApprovalFolder);
  if (fs::exists(fs::symlink_status(approvalDir, ec))) {
    if (auto st = platform::checkProtectedDirectory(approvalDir); !st.ok()) return unsafe(st.error());
  }
  return {};
}

core::Status runSSHDelegation(boost::asio::io_context& loop, const core::Context& ctx,
                              const fs::path& executable, const Options& options) {
  if (options.server != kDefaultServer) return core::Error(std::string(kOnlyConfiguredServerText));
  const fs::path home = executable.parent_path();
  const fs::path approvalDir = home / std::string(kApprovalFolder);
  const fs::path authorization = approvalDir / std::string(kAuthorizationFile);
  const fs::path script = home / std::string(kAccountScript);

  if (auto st = checkApprovalInstallation(executable, options); !st.ok()) return st;
  std::string delegation;
  auto creds = checkDelegation(authorization, options, &delegation);
  if (!creds.ok()) return creds.error();
  // Read first, so that a missing file gives its read error; then its protection.
  if (auto st = platform::checkProtectedFile(authorization, platform::FileReaders::kAdministratorsOnly);
      !st.ok()) {
    return unsafe(st.error());
  }
  auto interpreter = platform::powerShellPath();
  if (!interpreter.ok()) return interpreter.error();
  if (auto swept = sweep(ctx, *interpreter, script); !swept.ok()) return swept.error();

  ClientAPI client = newAPI(*creds, options, kSSHCallLimit);
  client.sshDelegation = delegation;
  core::ScopeExit postEnd{[&client] {
    core::json::Object body;
    auto limit = core::Context::background().withTimeout(kEndCallLimit);
    static_cast<void>(client.call<IgnoredAnswer>(limit, "POST", "ssh-delegation/end", &body));
  }};

  std::string lastLogged;
  std::string lastSweepLogged;
  // A Cleanup that failed may have left an account behind: Sweep runs before each poll
  // until it succeeds, and no grant is served meanwhile, so that a leftover account is
  // retried at the poll's pace and never lives beside a new one.
  bool needsSweep = false;
  while (!ctx.done()) {
    if (needsSweep) {
      auto swept = sweep(ctx, *interpreter, script);
      needsSweep = !swept.ok();
      if (needsSweep) {
        std::string text = swept.error().message();
        if (text != lastSweepLogged && !ctx.done()) {
          core::logLine(std::string(kPollErrorLog) + text);
          lastSweepLogged = text;
        }
        core::pause(ctx, kPollInterval);
        continue;
      }
      lastSweepLogged.clear();
    }
    core::json::Object empty;
    auto polled = client.call<core::SSHAccess>(ctx, "POST", "ssh-delegation/poll", &empty);
    if (!polled.ok()) {
      std::string text = polled.error().message();
      if (text != lastLogged && !ctx.done()) {
        core::logLine(std::string(kPollErrorLog) + text);
        lastLogged = text;
      }
    } else {
      lastLogged.clear();
      if (polled->status == 200 &&
          validConsoleSSHGrant(creds->id, ctx.clock()->wallTime(), polled->answer)) {
        const core::SSHAccess& grant = polled->answer;
        // The authorization may have been revoked since start-up.
        if (auto still = checkDelegation(authorization, options, nullptr); !still.ok()) {
          return still.error();
        }
        bool cleanedUp = true;
        core::Status served = runConsoleSSHGrant(loop, ctx, approvalDir, *interpreter, script, options,
                                                 client, grant, &cleanedUp);
        if (!served.ok()) {
          endMaintenanceSSH(client, grant.id);
          core::logLine(std::string(kApprovalLog) + grant.id + ": " + served.error().message());
        }
        needsSweep = !cleanedUp;
      }
    }
    core::pause(ctx, kPollInterval);
  }
  return {};
}

}  // namespace mossgate::client
