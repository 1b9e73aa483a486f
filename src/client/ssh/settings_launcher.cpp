#include "client/ssh/settings_launcher.h"

#include <string>
#include <system_error>

#include "core/json_utf8.h"
#include "core/path_text.h"
#include "core/text.h"
#include "platform/captured_run.h"
#include "platform/desktop.h"
#include "platform/powershell.h"

namespace mossgate::client {

namespace {

namespace fs = std::filesystem;

// The first four lines of what the script printed.
std::string firstFourLines(std::string_view text) {
  // For "a\nb\nc\nd\ne" `end` moves through 1, 3, 5 and 7, leaving "a\nb\nc\nd". With fewer line
  // breaks it becomes npos, which stops the loop and keeps the whole text.
  std::size_t end = 0;
  for (int line = 0; line < 4 && end != std::string_view::npos; ++line) {
    end = text.find('\n', line == 0 ? 0 : end + 1);
  }
  return std::string(core::trimSpace(text.substr(0, end)));
}

}  // namespace

void detachSettingsConsole() { platform::detachConsoleIfAlone(); }

bool focusSSHSettings() { return platform::raiseWindowTitled(std::string(kSettingsWindowTitle)); }

void showSSHSettingsError(const core::Error& error) {
  std::string text = std::string(kSettingsErrorHeading) + "\n\n" + error.message();
  if (text.find('\0') != std::string::npos) text = std::string(kSettingsFallbackText);
  platform::showErrorBox(std::string(kSettingsWindowTitle), text);
}

core::Status openSSHSettings(const fs::path& executable) {
  detachSettingsConsole();
  fs::path script = executable.parent_path() / std::string(kSettingsScript);
  std::error_code ec;
  if (fs::symlink_status(script, ec).type() != fs::file_type::regular) {
    return core::Error(std::string(kSettingsNotInstalledText));
  }
  auto interpreter = platform::powerShellPath();
  if (!interpreter.ok()) return interpreter.error();

  platform::CaptureOptions options;
  options.withErrors = true;  // its own windows show; only the console is left out
  auto run = platform::runCaptured(
      core::Context::background(), *interpreter,
      {"-NoLogo", "-NoProfile", "-STA", "-ExecutionPolicy", "Bypass", "-File", core::pathText(script)},
      options);
  if (run.ok() && run->ended.ok()) return {};
  if (run.ok() && run->exitCode == kSettingsAlreadyOpenStatus) {
    if (focusSSHSettings()) return {};
    return core::Error(std::string(kSettingsAlreadyOpenText));
  }
  core::Error cause = run.ok() ? run->ended.error() : run.error();
  std::string_view output = run.ok() ? core::trimSpace(run->output) : std::string_view();
  if (!output.empty() && core::validUtf8(output)) return core::Error(firstFourLines(output));
  return core::Error(std::string(kSettingsStartFailedText) + cause.message() + "）", cause);
}

}  // namespace mossgate::client
