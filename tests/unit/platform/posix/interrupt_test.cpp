#include "platform/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace mossgate::platform {
namespace {

TEST(InterruptCapture, EveryInterruptReachesTheCallbackAndNoneEndsTheProcess) {
  std::atomic<int> seen{0};
  {
    InterruptCapture capture([&] { ++seen; });
    // The first interrupt starts the shutdown; later ones arrive during it and are swallowed.
    for (int i = 0; i < 3; ++i) std::raise(SIGINT);
    for (int i = 0; i < 500 && seen < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace mossgate::platform
