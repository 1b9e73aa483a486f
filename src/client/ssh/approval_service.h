// The SSH approval service's run function: it proves that the delegation in
// authorization.json belongs to this device, has "Remote-SSH.ps1" sweep leftovers, then
// polls the server every 3 seconds and serves each valid console grant, one at a time,
// until the service is stopped; "ssh-delegation/end" is posted on every way out after
// start-up.
//
//   #include "client/service/client_service.h"
//   std::filesystem::path executable = "C:\\Program Files\\Mossgate\\mossgate-client.exe";
//   const Options& options = given<Options>();
//   auto& loop = given<boost::asio::io_context>();
//   serveAsService(kSSHApprovalServiceName, "C:\\ProgramData\\Mossgate\\logs", [&](const Context& ctx) {
//     return runSSHDelegation(loop, ctx, executable, options);
//   });
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/options.h"
#include "client/ssh/account_action.h"
#include "core/context.h"
#include "core/json.h"
#include "core/records.h"
#include "core/result.h"

namespace boost::asio {
class io_context;
}

namespace mossgate::client {

inline constexpr std::string_view kApprovalFolder = "SSH-Approval";
inline constexpr std::string_view kAuthorizationFile = "authorization.json";
inline constexpr std::string_view kOnlyConfiguredServerText = "SSH 授权服务只能连接已配置的管理后台";
inline constexpr std::string_view kBindingMismatchText =
    "SSH 授权与当前设备绑定不符，请重新执行本机授权";
inline constexpr std::string_view kPollErrorLog = "SSH approval service: ";
inline constexpr std::chrono::seconds kPollInterval{3};
inline constexpr std::size_t kDelegationBytes = 32;

// authorization.json: the device's credentials and the delegation, at the top level.
struct SSHDelegationFile {
  std::string id;
  std::string token;
  std::string delegation;
};

inline constexpr std::string_view kSettingsScriptName = "SSH-Settings.ps1";

// What the approval service runs as SYSTEM (root) must be safe from other accounts: the
// executable, both scripts and the files they load, frpc and the approval folder (when
// there is one) owned by administrators and changeable by no one else. Checked at
// install and at start-up, where authorization.json must also be readable by no one else;
// the error names the file.
core::Status checkApprovalInstallation(const std::filesystem::path& executable, const Options& options);

// Only an error of start-up; once polling has begun, success after `ctx` ended.
core::Status runSSHDelegation(boost::asio::io_context& loop, const core::Context& ctx,
                              const std::filesystem::path& executable, const Options& options);

}  // namespace mossgate::client

namespace mossgate::core::json {
template <>
struct Fields<client::SSHDelegationFile> {
  static constexpr auto list = std::tuple{
      field("id", &client::SSHDelegationFile::id),
      field("token", &client::SSHDelegationFile::token),
      field("delegation", &client::SSHDelegationFile::delegation),
  };
};
}  // namespace mossgate::core::json
