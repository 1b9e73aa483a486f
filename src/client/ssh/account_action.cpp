#include "client/ssh/account_action.h"

#include "core/json.h"
#include "core/path_text.h"
#include "platform/captured_run.h"
#include "platform/trusted_path.h"

namespace mossgate::client {

core::Status checkAccountScriptTrust(const std::filesystem::path& interpreter,
                                     const std::filesystem::path& script) {
  for (const std::filesystem::path& file : {interpreter, script}) {
    if (core::Status st = platform::checkTrustedPath(file); !st.ok()) return st;
  }
  // The script's folder passed: only a trusted account can have put files there, but
  // one of them may have been opened to others since.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(script.parent_path(), ec)) {
    const std::string name = core::pathText(entry.path().filename());
    if (name.rfind(kScriptLibraryPrefix, 0) != 0 || entry.path().extension() != ".ps1") continue;
    if (core::Status st = platform::checkTrustedPath(entry.path()); !st.ok()) return st;
  }
  if (ec) return core::Error("list " + core::pathText(script.parent_path()) + ": " + ec.message());
  return {};
}

core::Result<std::string> runSSHAccountAction(const core::Context& ctx,
                                              const std::filesystem::path& interpreter,
                                              const std::filesystem::path& script, std::string_view mode,
                                              const core::SSHAccess* payload) {
  platform::CaptureOptions options;
  options.input = payload ? core::json::encode(*payload) : "null";
  options.hideWindow = true;
  const std::vector<std::string> args = {
      "-NoLogo", "-NoProfile",           "-NonInteractive", "-ExecutionPolicy", "Bypass",
      "-File",   core::pathText(script), "-Mode",           std::string(mode)};
  auto failed = [&](const core::Error& cause) {
    return core::Error("Windows SSH " + std::string(mode) + ": " + cause.message(), cause);
  };
  if (core::Status trusted = checkAccountScriptTrust(interpreter, script); !trusted.ok()) {
    return failed(trusted.error());
  }
  auto run = platform::runCaptured(ctx, interpreter, args, options);
  if (!run.ok()) return failed(run.error());
  if (!run->ended.ok()) return failed(run->ended.error());
  return std::move(run->output);
}

}  // namespace mossgate::client
