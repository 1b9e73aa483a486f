#include "platform/interrupt.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixtures/wait_until.h"

namespace mossgate::platform {
namespace {

// Ctrl+C goes to every process of a console; a process without one cannot be sent any.
TEST(WindowsInterrupt, EveryCtrlCReachesTheCallbackAndNoneEndsTheProcess) {
  std::atomic<int> seen{0};
  {
    InterruptCapture capture([&] { ++seen; });
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
      GTEST_SKIP() << "no console to send Ctrl+C to (a headless Wine prefix has none; the "
                      "whole-program tests send it to the agent as SIGINT instead)";
    }
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    mossgate::testing::waitUntil([&] { return seen >= 2; }, std::chrono::seconds(1),
                                 std::chrono::milliseconds(2));
  }
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace mossgate::platform
