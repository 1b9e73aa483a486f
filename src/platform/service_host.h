// Running the program as a service of the system's service manager: the Windows service
// control manager, or systemd on Linux. The manager sends control requests and takes
// status reports; what the service does with them is the caller's (serviceHandler).
//
//   #include "core/log.h"
//   ServiceHooks hooks;
//   hooks.onControl = [&](std::uint32_t request) { logLine("control " + std::to_string(request)); };
//   hooks.execute = [&](const ReportStatus& report) { use(report); return ServiceExit{}; };
//   Result<ServiceExit> exit = hostService("MossgateClient", hooks);   // until it stops
//
// The numbers are the service control manager's. On Linux a stop request is SIGTERM,
// the running report is READY=1 and the stopping report STOPPING=1 on NOTIFY_SOCKET, and
// the process's exit status is 1 for a service-specific failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/result.h"

namespace mossgate::platform {

inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;

// One status report; every member the service control manager has beside these is zero.
struct ServiceStatus {
  std::uint32_t state = 0;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t waitHintMillis = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// How the service ended: the final report is "stopped" with this code.
struct ServiceExit {
  bool serviceSpecific = false;
  std::uint32_t code = 0;
  bool operator==(const ServiceExit&) const = default;
};

using ReportStatus = std::function<void(const ServiceStatus&)>;

struct ServiceHooks {
  // A control request from the manager; called on the manager's thread, must not block.
  std::function<void(std::uint32_t request)> onControl;
  // The service's whole life; its reports go to the manager in the order sent.
  std::function<ServiceExit(const ReportStatus& report)> execute;
};

// Connects the process to the manager as service `name` and runs `hooks.execute`; returns
// once the service has stopped and the final report is sent. Fails at once when the
// process was not started by the manager.
core::Result<ServiceExit> hostService(const std::string& name, const ServiceHooks& hooks);

}  // namespace mossgate::platform
