// The open-ssh-settings command: "SSH-Settings.ps1" beside the executable shows the SSH
// maintenance settings window. One window at a time: the script exits with 2 when one is
// open already, and the launcher then brings that window forward. Failures are shown in
// a message box as well as logged.
//
//   Status st = openSSHSettings("C:\\Program Files\\Mossgate\\mossgate-client.exe");
//   if (!st.ok()) showSSHSettingsError(st.error());
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace mossgate::client {

inline constexpr std::string_view kSettingsScript = "SSH-Settings.ps1";
inline constexpr std::string_view kSettingsWindowTitle = "Mossgate 客户端 SSH 维护设置";
inline constexpr std::string_view kSettingsNotInstalledText =
    "请先安装包含 SSH 维护设置的 Windows 客户端";
inline constexpr std::string_view kSettingsAlreadyOpenText =
    "SSH 设置窗口已经启动，请在任务栏选择该窗口";
inline constexpr std::string_view kSettingsStartFailedText = "Windows 设置程序启动失败（";
inline constexpr std::string_view kSettingsErrorHeading = "无法打开 SSH 设置。";
inline constexpr std::string_view kSettingsFallbackText = "无法打开 SSH 设置。请检查客户端安装。";
inline constexpr int kSettingsAlreadyOpenStatus = 2;

// Returns once the settings window has closed, or at once on failure.
core::Status openSSHSettings(const std::filesystem::path& executable);

void detachSettingsConsole();
bool focusSSHSettings();
void showSSHSettingsError(const core::Error& error);

}  // namespace mossgate::client
