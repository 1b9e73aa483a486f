/*
 * Runs the account script as a child process in one mode, with the payload on standard input and
 * the time limit taken from the caller's context, and turns each way it can fail into an error
 * that names the mode.
 */
#include "client/ssh/account_action.h"

#include "core/json.h"
#include "core/path_text.h"
#include "platform/captured_run.h"

namespace mossgate::client {

core::Result<std::string> runSSHAccountAction(const core::Context& ctx,
                                              const std::filesystem::path& interpreter,
                                              const std::filesystem::path& script,
                                              std::string_view mode,
                                              const core::SSHAccess* payload) {
  platform::CaptureOptions options;
  options.input = payload ? core::json::encode(*payload) : "null";
  options.hideWindow = true;
  const std::vector<std::string> args = {"-NoLogo", "-NoProfile", "-NonInteractive",
                                         "-ExecutionPolicy", "Bypass", "-File",
                                         core::pathText(script), "-Mode", std::string(mode)};
  // The cause is also kept inside the new error, so a caller can inspect it as well as read the
  // text.
  auto failed = [&](const core::Error& cause) {
    return core::Error("Windows SSH " + std::string(mode) + ": " + cause.message(), cause);
  };
  auto run = platform::runCaptured(ctx, interpreter, args, options);
  // The first test covers a run that could not be carried out, the second a script that ran but
  // ended badly. Output is handed on only when neither failed.
  if (!run.ok()) return failed(run.error());
  if (!run->ended.ok()) return failed(run->ended.error());
  return std::move(run->output);
}

}  // namespace mossgate::client
