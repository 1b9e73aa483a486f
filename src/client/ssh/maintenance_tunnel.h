// One approved SSH access: approve it with the host key fingerprint, publish
// 127.0.0.1:2222 through a private frpc in a temporary folder, send heartbeats every
// 2 seconds until the server ends the access or its time is up, then stop the tunnel,
// post the end and remove the folder, on every way out.
//
//   const Options& options = given<Options>();
//   ClientAPI client = newAPI(given<core::Credentials>(), options, kSSHCallLimit);
//   std::filesystem::path workDir = "C:\\ProgramData\\Mossgate\\ssh";
//   Status ended = runMaintenanceTunnel(given<boost::asio::io_context>(), given<Context>(), "access-1",
//                                       "SHA256:...", workDir, options, client);
//
// runMaintenanceSSH is the `ssh-maintenance` command around it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/api/client_api.h"
#include "client/options.h"
#include "core/context.h"
#include "core/result.h"

namespace boost::asio {
class io_context;
}

namespace mossgate::client {

inline constexpr std::string_view kNotElevatedText = "请在设备本机以管理员权限运行 SSH 审批脚本";
inline constexpr std::string_view kBadRequestIDText = "SSH 申请编号无效";
inline constexpr std::string_view kBadWorkOrServerText = "SSH 维护目录或服务端不符合本机配置";
inline constexpr std::string_view kBadApproveReplyText = "服务器返回的 SSH 维护映射无效";
inline constexpr std::string_view kBadFingerprintText = "无效的 Windows OpenSSH 主机指纹";
inline constexpr std::string_view kStateLogPrefix = "SSH maintenance state: ";
inline constexpr std::string_view kTunnelFolderPrefix = "tunnel-";

inline constexpr std::chrono::milliseconds kSSHCallLimit = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kHeartbeatInterval = std::chrono::seconds(2);
inline constexpr std::chrono::milliseconds kEndCallLimit = std::chrono::seconds(3);

core::Status runMaintenanceSSH(boost::asio::io_context& loop, const core::Context& ctx,
                               const std::string& requestID, const std::string& fingerprint,
                               const std::string& workDir, const Options& options);

// Nothing when the access ended in an orderly way (the server's state, the deadline or
// `ctx`); otherwise the error that ended it.
// `loop` is the program's event loop, for the tunnel and its status collection.
core::Status runMaintenanceTunnel(boost::asio::io_context& loop, const core::Context& ctx,
                                  const std::string& accessID, const std::string& fingerprint,
                                  const std::filesystem::path& workDir, const Options& options,
                                  const ClientAPI& client);

// Posts the access's end under 3 seconds of its own; the outcome is ignored.
void endMaintenanceSSH(const ClientAPI& client, const std::string& accessID);

}  // namespace mossgate::client
