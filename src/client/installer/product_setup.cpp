#include "client/installer/product_setup.h"

#include "client/api/credentials.h"
#include "client/api/pending_enrollment.h"
#include "client/cli/defaults.h"
#include "client/service/client_service.h"
#include "client/ssh/account_action.h"
#include "client/ssh/approval_service.h"
#include "core/context.h"
#include "core/log.h"
#include "core/path_text.h"
#include "platform/access_list.h"
#include "platform/powershell.h"
#include "platform/service_install.h"
#include "platform/shortcut.h"
#include "platform/system_info.h"
#include "platform/system_only_file.h"

namespace mossgate::client {

namespace fs = std::filesystem;

namespace {

fs::path executableIn(const fs::path& installDir) { return installDir / std::string(kClientExecutable); }

// An install folder outside Program Files keeps what its parent passes on, which may let
// users change the program and the scripts that run as SYSTEM: it gets Program Files' list.
core::Status protectInstallFolder(const fs::path& installDir) {
  return platform::protectInstallDirectory(installDir, platform::installTreeAccess(kApprovalFolder));
}

core::Status prepareApprovalFolder(const fs::path& installDir) {
  return platform::makeProtectedDirectory(installDir / std::string(kApprovalFolder),
                                          platform::administratorsOnlyAccess());
}

// Enrolled, or a code waits for the server: installed and started as install-service
// does. Not enrolled: the same
// service, but to be started by hand after enroll, so that it never fails and restarts
// in a loop for want of device.json.
core::Status installClientService(const fs::path& installDir, const Options& options) {
  fs::path exe = executableIn(installDir);
  const fs::path data = core::pathFromText(options.data);
  if (loadCredentials(data).ok() || !platform::isMissing(pendingEnrollmentPath(data))) {
    return installService(exe, options);
  }
  auto definition = clientServiceDefinition(options);
  if (!definition.ok()) return definition.error();
  definition->onDemand = true;
  core::logLine("the device is not enrolled: " + std::string(kClientServiceName) +
                " is installed but not started");
  return createClientService(*definition, exe);
}

// The approval service comes back after an upgrade where it was authorized; a failure is
// logged and leaves the authorization for the settings window to enable again.
void reinstallApprovalService(const fs::path& installDir, const Options& options) {
  std::error_code ec;
  if (!fs::exists(installDir / std::string(kApprovalFolder) / std::string(kAuthorizationFile), ec))
    return;
  fs::path exe = executableIn(installDir);
  auto definition = sshApprovalServiceDefinition(options);
  core::Status st =
      definition.ok() ? checkApprovalInstallation(exe, options) : core::Status(definition.error());
  if (st.ok()) st = createClientService(*definition, exe);
  if (!st.ok())
    core::logLine("the SSH approval service is not installed again: " + st.error().message());
}

// Names are UTF-8 text: the installer's process reads a narrow path in its ANSI code page.
fs::path linkName(std::string_view name) { return core::pathFromText(std::string(name) + ".lnk"); }

core::Status createStartMenu(const fs::path& installDir) {
  auto folder = platform::commonProgramsFolder();
  if (!folder.ok()) return folder.error();
  fs::path exe = executableIn(installDir);
  for (const StartMenuEntry& entry : kStartMenu) {
    core::Status made =
        platform::createShortcut(*folder / linkName(entry.name), exe, std::string(entry.arguments),
                                 std::string(entry.description));
    if (!made.ok()) return made;
  }
  return platform::createShortcut(*folder / linkName(kEnrollHelpEntry),
                                  installDir / std::string(kEnrollHelpFile), "",
                                  std::string(kEnrollHelpEntry));
}

void removeStartMenu() {
  auto folder = platform::commonProgramsFolder();
  if (!folder.ok()) return;
  std::error_code ec;
  for (const StartMenuEntry& entry : kStartMenu) fs::remove(*folder / linkName(entry.name), ec);
  fs::remove(*folder / linkName(kEnrollHelpEntry), ec);
}

// Every maintenance account still recorded goes with the product. A failure is logged:
// it must not keep the product from being removed.
void sweepMaintenanceAccounts(const fs::path& installDir) {
  auto interpreter = platform::powerShellPath();
  if (!interpreter.ok()) {
    core::logLine("Sweep not run: " + interpreter.error().message());
    return;
  }
  // Run as SYSTEM: a script or folder another account could change is not run at all.
  const fs::path script = installDir / std::string(kAccountScript);
  if (core::Status trusted = checkAccountScriptTrust(*interpreter, script); !trusted.ok()) {
    core::logLine("Sweep not run: " + trusted.error().message());
    return;
  }
  core::Context ctx = core::Context::background().withTimeout(kSweepLimit);
  auto swept = runSSHAccountAction(ctx, *interpreter, script, kSweepMode, nullptr);
  if (!swept.ok()) core::logLine(swept.error().message());
}

}  // namespace

// Made with its protected list (the installation is what creates it); then it and all it
// holds, whoever made them (an earlier version, a user before the installation: users may
// make folders in ProgramData and own them), get the owner and lists of the state tree.
core::Status prepareStateDirectory(const Options& options) {
  fs::path data = core::pathFromText(options.data);
  if (platform::isMissing(data)) {
    core::Status made = platform::makeProtectedDirectory(data, platform::stateDirectoryAccess());
    if (!made.ok()) return made;
  }
  return platform::protectTree(data, platform::stateTreeAccess());
}

core::Result<RestoreData> parseRestoreData(std::string_view data) {
  std::size_t newline = data.find('\n');
  if (newline == std::string_view::npos || newline == 0)
    return core::Error("the package passed no install folder");
  RestoreData parsed;
  parsed.installDir = core::pathFromText(std::string(data.substr(0, newline)));
  std::string_view products = data.substr(newline + 1);
  parsed.previousProduct = std::string(products.substr(0, products.find(';')));
  return parsed;
}

Options installedOptions(const fs::path& installDir) {
  Options options;
  options.data = defaultDataDirectory();
  options.frpc = core::pathText(installDir / platform::frpcExecutableName());
  options.listen = kDefaultListen;
  options.server = kDefaultServer;
  return options;
}

core::Status stopServices() {
  for (const char* name : {kClientServiceName, kSSHApprovalServiceName}) {
    if (core::Status removed = uninstallNamedService(name); !removed.ok()) return removed;
  }
  return {};
}

core::Status setUpProduct(const fs::path& installDir) {
  Options options = installedOptions(installDir);
  if (core::Status ready = prepareStateDirectory(options); !ready.ok()) return ready;
  if (core::Status ready = protectInstallFolder(installDir); !ready.ok()) return ready;
  if (core::Status ready = prepareApprovalFolder(installDir); !ready.ok()) return ready;
  if (core::Status installed = installClientService(installDir, options); !installed.ok())
    return installed;
  reinstallApprovalService(installDir, options);
  return createStartMenu(installDir);
}

core::Status removeProduct(const fs::path& installDir) {
  for (const char* name : {kClientServiceName, kSSHApprovalServiceName}) {
    if (core::Status removed = uninstallNamedService(name); !removed.ok()) return removed;
  }
  sweepMaintenanceAccounts(installDir);
  if (core::Status removed = platform::removeService(std::string(kMaintenanceSshdService));
      !removed.ok()) {
    return removed;
  }
  std::error_code ec;
  fs::remove_all(installDir / std::string(kApprovalFolder), ec);
  if (ec)
    core::logLine("remove " + core::pathText(installDir / std::string(kApprovalFolder)) + ": " +
                  ec.message());
  removeStartMenu();
  // A code that still waits is of no use to a product that is gone.
  Options options = installedOptions(installDir);
  if (core::Status removed = removePendingEnrollment(core::pathFromText(options.data)); !removed.ok()) {
    core::logLine(removed.error().message());
  }
  return {};
}

void undoSetUp() {
  for (const char* name : {kClientServiceName, kSSHApprovalServiceName}) {
    if (core::Status removed = uninstallNamedService(name); !removed.ok()) {
      core::logLine("rollback: " + std::string(name) + " stays: " + removed.error().message());
    }
  }
  removeStartMenu();
}

void restoreProduct(const fs::path& installDir) {
  if (!fs::exists(executableIn(installDir))) {
    core::logLine("rollback: no " + core::pathText(executableIn(installDir)) +
                  ": no service is set up again");
    return;
  }
  Options options = installedOptions(installDir);
  if (core::Status installed = installClientService(installDir, options); !installed.ok()) {
    core::logLine("rollback: " + std::string(kClientServiceName) +
                  " is not set up again: " + installed.error().message());
  }
  reinstallApprovalService(installDir, options);
  if (core::Status made = createStartMenu(installDir); !made.ok()) {
    core::logLine("rollback: the Start menu is not made again: " + made.error().message());
  }
}

}  // namespace mossgate::client
