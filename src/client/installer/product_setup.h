// What the Windows package has the program do while it installs, upgrades and removes it,
// run inside the installer as custom actions (msi_actions.cpp):
//
//   Status stopped = stopServices();   // before files are replaced: both services
//                                      // stopped and removed
//   Status enrolled = enrollAtInstall(given<EnrollData>());   // with a one-time code: the
//                                      // state tree protected, enroll
//   std::filesystem::path dir = "C:\\Program Files\\Mossgate";
//   Status set = setUpProduct(dir);   // the state tree (the state directory and all it
//       // holds), the install folder when outside Program Files, and SSH-Approval
//       // protected, the client service installed as install-service does (started
//       // when the device is enrolled, else left to be started by hand), the approval
//       // service again where it was authorized, Start menu
//   Status removed = removeProduct(dir);   // both services, Sweep, the maintenance sshd,
//       // SSH-Approval and the Start menu removed; the state directory stays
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

// The deferred enroll action's data: "<install folder>\n<one-time code>\n<alias>".
struct EnrollData {
  std::filesystem::path installDir;
  std::string code;
  std::string alias;
};
core::Result<EnrollData> parseEnrollData(std::string_view data);

// The options the installed program runs with: its defaults for that folder.
Options installedOptions(const std::filesystem::path& installDir);

core::Status stopServices();
core::Status enrollAtInstall(const EnrollData& data);
core::Status setUpProduct(const std::filesystem::path& installDir);
core::Status removeProduct(const std::filesystem::path& installDir);

}  // namespace mossgate::client
