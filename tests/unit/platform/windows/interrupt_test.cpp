#include "platform/interrupt.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
    for (int i = 0; i < 500 && seen < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace mossgate::platform
