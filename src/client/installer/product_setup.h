// What the Windows package has the program do while it installs, upgrades and removes it,
// run inside the installer as custom actions (msi_actions.cpp):
//
//   Status stopped = stopServices();   // before files are replaced: both services
//                                      // stopped and removed (the one-time code:
//                                      // install_enrollment.h)
//   std::filesystem::path dir = "C:\\Program Files\\Mossgate";
//   Status set = setUpProduct(dir);   // the state tree (the state directory and all it
//       // holds), the install folder when outside Program Files, and SSH-Approval
//       // protected, the client service installed as install-service does (started
//       // when the device is enrolled or a code waits, else left to be started by
//       // hand), the approval service again where it was authorized, Start menu
//   Status removed = removeProduct(dir);   // both services, Sweep, the maintenance sshd,
//       // SSH-Approval, the Start menu and a waiting code removed; the state directory
//       // stays
//   // Their rollback, when the installation fails after them (each logs what it cannot
//   // do and never fails, so that the rest of the rollback runs):
//   undoSetUp();   // the services and the Start menu that setUpProduct made removed
//   restoreProduct(dir);   // the installed version's services and Start menu, which
//       // stopServices or removeProduct took away, made again from its files (which the
//       // installer has put back by then)
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "client/options.h"
#include "core/result.h"

namespace mossgate::client {

inline constexpr std::string_view kClientExecutable = "mossgate-client.exe";
inline constexpr std::string_view kMaintenanceSshdService = "MossgateSSHMaintenance";

// The Start menu's entries: file name (without ".lnk"), arguments, tip.
struct StartMenuEntry {
  std::string_view name;
  std::string_view arguments;
  std::string_view description;
};
inline constexpr StartMenuEntry kStartMenu[] = {
    {"Mossgate 客户端", "open-ui", "打开 Mossgate 客户端界面"},
    {"Mossgate 客户端 SSH 维护设置", "open-ssh-settings", "配置 SSH 维护"},
};
// The text file beside the program that says how to enroll and start the service, and
// its Start-menu entry.
inline constexpr std::string_view kEnrollHelpFile = "ENROLL.txt";
inline constexpr std::string_view kEnrollHelpEntry = "Mossgate 客户端 绑定设备说明";

// The rollback restore action's data: "<install folder>\n<product codes of the versions
// installed before, separated by semicolons, or nothing>"; the first of them is kept.
struct RestoreData {
  std::filesystem::path installDir;
  std::string previousProduct;
};
core::Result<RestoreData> parseRestoreData(std::string_view data);

// The options the installed program runs with: its defaults for that folder.
Options installedOptions(const std::filesystem::path& installDir);

// The state directory made with its protected list where it is missing, then it and all
// it holds given the lists of the state tree (platform/access_list.h).
core::Status prepareStateDirectory(const Options& options);

core::Status stopServices();
core::Status setUpProduct(const std::filesystem::path& installDir);
core::Status removeProduct(const std::filesystem::path& installDir);
void undoSetUp();
void restoreProduct(const std::filesystem::path& installDir);

}  // namespace mossgate::client
