#include "platform/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "fixtures/wait_until.h"

namespace mossgate::platform {
namespace {

TEST(InterruptCapture, EveryInterruptReachesTheCallbackAndNoneEndsTheProcess) {
  std::atomic<int> seen{0};
  {
    InterruptCapture capture([&] { ++seen; });
    // The first interrupt starts the shutdown; later ones arrive during it and are swallowed.
    for (int i = 0; i < 3; ++i) std::raise(SIGINT);
    mossgate::testing::waitUntil([&] { return seen >= 3; }, std::chrono::seconds(1),
                                 std::chrono::milliseconds(2));
  }
  EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace mossgate::platform
