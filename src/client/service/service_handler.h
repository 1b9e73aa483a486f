// The service's side of the service manager's protocol, with no platform call in it: the
// status reports in their order, stop and shutdown, interrogate, ignored controls, and the
// run function's outcome as the service's exit code.
//
//   #include "client/agent/run.h"
//   #include "client/service/client_service.h"
//   const Options& options = given<Options>();
//   ServiceHandler handler(
//       [&](const core::Context& ctx) { return run(given<boost::asio::io_context>(), ctx, options); });
//   platform::ServiceHooks hooks{
//       [&](std::uint32_t r) { handler.control(r); },
//       [&](const platform::ReportStatus& report) { return handler.execute(report); }};
//   auto exit = platform::hostService(kClientServiceName, hooks);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "core/result.h"
#include "platform/service_host.h"

namespace mossgate::client {

inline constexpr platform::ServiceStatus kStartingStatus{platform::kServiceStartPending, 0, 0};
inline constexpr platform::ServiceStatus kRunningStatus{
    platform::kServiceRunning, platform::kAcceptStop | platform::kAcceptShutdown, 0};
inline constexpr platform::ServiceStatus kStoppingStatus{platform::kServiceStopPending, 0, 30000};

// The service ended because its run function failed; the failure is logged already.
extern const core::Error errServiceFailed;

class ServiceHandler {
 public:
  using RunFunction = std::function<core::Status(const core::Context&)>;

  explicit ServiceHandler(RunFunction run);

  // A control request from the manager; never blocks. Safe from any thread.
  void control(std::uint32_t request);

  // Starts the run function and answers control requests until the service ends:
  // after a stop or shutdown once the run function has returned (not service-specific,
  // 0), or when the run function returns by itself (service-specific 1 with its error
  // logged, else 0). The run's context is cancelled on every way out.
  platform::ServiceExit execute(const platform::ReportStatus& report);

 private:
  RunFunction run_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::uint32_t> requests_;
  std::optional<core::Status> outcome_;
};

}  // namespace mossgate::client
