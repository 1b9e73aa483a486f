// The status values the agent gives a mapping, and the detail text that goes with
// an unreachable target. Rows from the server may carry further values of their own.
//
//   #include "core/records.h"
//   core::MappingResult result;
//   result.status = std::string(kStatusTargetDown);
//   result.message = std::string(kTargetDownMessage);
#pragma once

#include <string_view>

namespace mossgate::client {

inline constexpr std::string_view kStatusDisabled = "disabled";       // mapping switched off
inline constexpr std::string_view kStatusPending = "pending";         // nothing usable yet
inline constexpr std::string_view kStatusError = "error";             // frpc reports an error
inline constexpr std::string_view kStatusTargetDown = "target_down";  // local target unreachable
inline constexpr std::string_view kStatusReady = "ready";             // proxy up, target reachable

inline constexpr std::string_view kTargetDownMessage = "Windows 无法连接目标端口";
// With a "pending" mapping whose frpc is not logged in to the tunnel server.
inline constexpr std::string_view kNotLoggedInMessage = "FRP 未登录到隧道服务器";

// frpc's status text for a proxy that is up, and for one it has yet to ask its server for.
inline constexpr std::string_view kProxyRunning = "running";
inline constexpr std::string_view kProxyWaitingForServer = "wait start";

// The mapping kind published as an HTTPS site; only its rows keep a certificate.
inline constexpr std::string_view kWebKind = "web";

}  // namespace mossgate::client
