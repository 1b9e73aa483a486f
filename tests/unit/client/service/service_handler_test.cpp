#include "client/service/service_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures/wait_until.h"

namespace mossgate::client {
namespace {

using namespace std::chrono_literals;
using platform::ServiceExit;
using platform::ServiceStatus;

// The manager's side: the reports in the order they came, and when.
class Manager {
 public:
  void report(const ServiceStatus& status) {
    std::lock_guard lock(mu_);
    reports_.push_back(status);
    times_.push_back(std::chrono::steady_clock::now());
  }
  std::vector<ServiceStatus> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::chrono::steady_clock::time_point reportedAt(std::size_t i) {
    std::lock_guard lock(mu_);
    return times_.at(i);
  }
  // Waits until `n` reports have come.
  bool waitFor(std::size_t n) {
    return testing::waitUntil([&] { return reports().size() >= n; }, 5s, 10ms);
  }

 private:
  std::mutex mu_;
  std::vector<ServiceStatus> reports_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

struct Execution {
  ServiceExit exit;
  Manager manager;
};

TEST(ServiceHandler, ReportsTheRunsOwnEnd) {
  struct Case {
    const char* name;
    core::Status outcome;
    ServiceExit exit;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"a run that fails at once",
       core::Error("设备凭据不可用，请重新安装并绑定"),
       {true, 1},
       " 设备凭据不可用，请重新安装并绑定\n"},
      {"a run that ends without error", {}, {false, 0}, ""},
  };
  for (const Case& c : cases) {
    core::Context seen = core::Context::background();
    ServiceHandler handler([&](const core::Context& ctx) {
      seen = ctx;
      return c.outcome;
    });
    Manager manager;
    ::testing::internal::CaptureStderr();
    ServiceExit exit = handler.execute([&](const ServiceStatus& s) { manager.report(s); });
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(exit, c.exit) << c.name;
    EXPECT_EQ(manager.reports(), (std::vector<ServiceStatus>{kStartingStatus, kRunningStatus}))
        << c.name;
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "") << c.name;
    } else {
      EXPECT_TRUE(logged.ends_with(c.logged)) << c.name << ": " << logged;
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << "one line";
    }
    EXPECT_TRUE(seen.done()) << c.name << ": the run's context outlived the service";
  }
}

TEST(ServiceHandler, StopOrShutdownReportsStoppingAtOnceAndEndsAfterTheRun) {
  for (std::uint32_t request : {platform::kControlStop, platform::kControlShutdown}) {
    std::atomic<bool> returned{false};
    std::chrono::steady_clock::time_point runEnded;
    // A shutdown that takes its time: the run ends only once the test has seen the
    // stopping report.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ServiceHandler handler([&](const core::Context& ctx) {
      ctx.wait();
      released.wait();
      runEnded = std::chrono::steady_clock::now();
      returned = true;
      return core::Status(core::Error("cancelled: discarded"));
    });
    Manager manager;
    ServiceExit exit;
    std::thread service(
        [&] { exit = handler.execute([&](const ServiceStatus& s) { manager.report(s); }); });
    ASSERT_TRUE(manager.waitFor(2));
    handler.control(request);
    ASSERT_TRUE(manager.waitFor(3));
    EXPECT_FALSE(returned) << "the stopping report waited for the run";
    release.set_value();
    service.join();
    EXPECT_TRUE(returned) << "execute returned before the run did";
    EXPECT_LT(manager.reportedAt(2), runEnded);
    EXPECT_EQ(exit, (ServiceExit{false, 0})) << request;
    EXPECT_EQ(manager.reports(),
              (std::vector<ServiceStatus>{kStartingStatus, kRunningStatus, kStoppingStatus}));
  }
}

TEST(ServiceHandler, InterrogateIsAnsweredAndUnacceptedRequestsChangeNothing) {
  ServiceHandler handler([](const core::Context& ctx) {
    ctx.wait();
    return core::Status();
  });
  Manager manager;
  ServiceExit exit;
  std::thread service(
      [&] { exit = handler.execute([&](const ServiceStatus& s) { manager.report(s); }); });
  ASSERT_TRUE(manager.waitFor(2));
  handler.control(platform::kControlPause);
  handler.control(platform::kControlContinue);
  handler.control(200);  // a user-defined control
  handler.control(platform::kControlInterrogate);
  ASSERT_TRUE(manager.waitFor(3));
  std::this_thread::sleep_for(100ms);  // no further report comes
  EXPECT_EQ(manager.reports(),
            (std::vector<ServiceStatus>{kStartingStatus, kRunningStatus, kRunningStatus}));
  handler.control(platform::kControlStop);
  service.join();
  EXPECT_EQ(exit, (ServiceExit{false, 0}));
  EXPECT_EQ(manager.reports().back(), kStoppingStatus);
}

TEST(ServiceHandler, TheReportsCarryTheManagersNumbers) {
  EXPECT_EQ(kStartingStatus, (ServiceStatus{2, 0, 0}));
  EXPECT_EQ(kRunningStatus, (ServiceStatus{4, 5, 0}));
  EXPECT_EQ(kStoppingStatus, (ServiceStatus{3, 0, 30000}));
}

}  // namespace
}  // namespace mossgate::client
