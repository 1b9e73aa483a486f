// Contexts on a manual clock: deadlines, waits and pauses move with the clock alone.
#include "core/manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/context.h"

namespace mossgate::core {
namespace {

using namespace std::chrono_literals;

class ManualClockTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Context root_ = Context::background(clock_).withCancel();
};

TEST_F(ManualClockTest, DeadlineEndsTheContextWhenTheClockReachesIt) {
  Context ctx = root_.withTimeout(2s);
  EXPECT_EQ(*ctx.deadline(), root_.now() + 2s);
  std::atomic<bool> fired{false};
  auto reg = ctx.onCancel([&] { fired = true; });

  clock_->advance(1999ms);
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(fired);
  clock_->advance(1ms);
  EXPECT_TRUE(isError(ctx.err(), errDeadlineExceeded));
  EXPECT_TRUE(fired);  // on the advancing thread, before advance returns
  EXPECT_FALSE(root_.done());
  // A deadline already past ends the child at once.
  EXPECT_TRUE(isError(root_.withDeadline(root_.now()).err(), errDeadlineExceeded));
}

TEST_F(ManualClockTest, CallsFallDueInTimeOrderEachAtItsOwnTime) {
  std::vector<std::pair<int, Clock::time_point>> fired;
  auto start = clock_->now();
  auto record = [&](int n) { return [&, n] { fired.emplace_back(n, clock_->now()); }; };
  static_cast<void>(clock_->schedule(start + 3s, record(3), Clock::Wake::kDeadline));
  static_cast<void>(clock_->schedule(start + 1s, record(1), Clock::Wake::kDeadline));
  auto cancelTwo = clock_->schedule(start + 2s, record(2), Clock::Wake::kDeadline);
  // One scheduled while the clock advances, due within the same advance.
  static_cast<void>(clock_->schedule(
      start + 1500ms,
      [&] {
        fired.emplace_back(15, clock_->now());
        static_cast<void>(clock_->schedule(clock_->now() + 1s, record(25), Clock::Wake::kDeadline));
      },
      Clock::Wake::kDeadline));
  cancelTwo();
  cancelTwo();  // a second cancel does nothing

  clock_->advance(10s);
  std::vector<std::pair<int, Clock::time_point>> want = {
      {1, start + 1s}, {15, start + 1500ms}, {25, start + 2500ms}, {3, start + 3s}};
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clock_->now(), start + 10s);
}

// A pause waits for the clock however long it takes in real time, counts as a sleeper
// while it waits, and ends early with its context.
TEST_F(ManualClockTest, PauseSleepsUntilTheClockHasMovedOnOrTheContextEnds) {
  std::atomic<int> outcome{-1};
  std::thread sleeper([&] { outcome = pause(root_, 5s) ? 1 : 0; });
  ASSERT_TRUE(clock_->waitForSleepers(1));
  clock_->advance(4s);
  std::this_thread::sleep_for(50ms);  // real time alone never ends it
  EXPECT_EQ(outcome, -1);
  EXPECT_EQ(clock_->sleepers(), 1u);
  clock_->advance(1s);
  sleeper.join();
  EXPECT_EQ(outcome, 1);
  EXPECT_EQ(clock_->sleepers(), 0u);

  std::thread cut([&] { outcome = pause(root_, 5s) ? 1 : 0; });
  ASSERT_TRUE(clock_->waitForSleepers(1));
  root_.cancel();
  cut.join();
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(clock_->sleepers(), 0u);  // the ended pause leaves the clock
  EXPECT_FALSE(clock_->waitForSleepers(1, 10ms));
}

// Deadlines of work in progress are not sleepers, and an ended context's deadline
// leaves the clock at once.
TEST_F(ManualClockTest, OnlyPausesCountAsSleepers) {
  {
    Context call = root_.withTimeout(30s);
    EXPECT_EQ(clock_->sleepers(), 0u);
    call.cancel();
  }
  std::thread sleeper([&] { static_cast<void>(root_.waitFor(1s)); });
  ASSERT_TRUE(clock_->waitForSleepers(1));
  clock_->advance(1s);
  sleeper.join();
  clock_->advance(60s);  // nothing left to fire
  EXPECT_FALSE(root_.done());
}

// Many threads pause, cancel and advance at once (for ThreadSanitizer).
TEST_F(ManualClockTest, PausesFromManyThreadsAllEnd) {
  constexpr int kThreads = 8;
  std::atomic<int> elapsed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Context own = root_.withCancel();
      if (i % 2 == 1) own.cancel();
      for (int n = 0; n < 20; ++n) {
        if (pause(own, std::chrono::milliseconds(10 * (i + 1)))) ++elapsed;
      }
    });
  }
  std::atomic<bool> stop{false};
  std::thread driver([&] {
    while (!stop) clock_->advance(10ms);
  });
  for (auto& t : threads) t.join();
  stop = true;
  driver.join();
  EXPECT_EQ(elapsed, kThreads / 2 * 20);
}

}  // namespace
}  // namespace mossgate::core
