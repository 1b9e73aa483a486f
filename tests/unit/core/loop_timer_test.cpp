// Loop timers on a manual clock: they fire on the loop, when the clock says, once.
#include "core/loop_timer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "core/manual_clock.h"

namespace mossgate::core {
namespace {

using namespace std::chrono_literals;

class LoopTimerTest : public ::testing::Test {
 protected:
  // Runs what the loop has ready; the timers' calls reach it as posted handlers.
  std::size_t runLoop() {
    loop_.restart();
    return loop_.poll();
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  boost::asio::io_context loop_{1};
  std::vector<int> fired_;
};

TEST_F(LoopTimerTest, FiresOnTheLoopOnceTheClockHasReachedItsTime) {
  LoopTimer timer(loop_, clock_);
  timer.expiresAfter(850ms, [&] { fired_.push_back(1); });
  clock_->advance(849ms);
  runLoop();
  EXPECT_TRUE(fired_.empty());
  clock_->advance(1ms);
  EXPECT_TRUE(fired_.empty()) << "fired on the clock's thread, not on the loop";
  runLoop();
  EXPECT_EQ(fired_, std::vector<int>{1});
  clock_->advance(1h);
  runLoop();
  EXPECT_EQ(fired_, std::vector<int>{1});
}

TEST_F(LoopTimerTest, SettingAgainOrCancellingDropsTheCallEvenWhenItIsPosted) {
  struct Case {
    const char* name;
    bool postedFirst;  // the clock has already passed the first time when it changes
    bool cancel;       // cancel rather than set again
    std::vector<int> want;
  };
  const Case cases[] = {
      {"set again before the time", false, false, {2}},
      {"set again with the call posted", true, false, {2}},
      {"cancelled before the time", false, true, {}},
      {"cancelled with the call posted", true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fired_.clear();
    LoopTimer timer(loop_, clock_);
    timer.expiresAfter(1s, [&] { fired_.push_back(1); });
    if (c.postedFirst) clock_->advance(1s);
    if (c.cancel) {
      timer.cancel();
    } else {
      timer.expiresAfter(2s, [&] { fired_.push_back(2); });
    }
    clock_->advance(3s);
    runLoop();
    EXPECT_EQ(fired_, c.want);
  }
}

TEST_F(LoopTimerTest, ACallOfATimerThatWentDoesNothing) {
  std::optional<LoopTimer> timer(std::in_place, loop_, clock_);
  timer->expiresAfter(1s, [&] { fired_.push_back(1); });
  clock_->advance(1s);  // posted
  timer.reset();
  EXPECT_EQ(runLoop(), 1u);
  EXPECT_TRUE(fired_.empty());
  EXPECT_EQ(clock_->nextCall(), std::nullopt);
}

TEST_F(LoopTimerTest, TheManualClocksTimeOfDayMovesWithIt) {
  clock_->setWallTime(Time::fromUnix(1767225600, 999'000'000));
  clock_->advance(1500ms);
  EXPECT_EQ(clock_->wallTime().format(), "2026-01-01T00:00:02.499Z");
}

}  // namespace
}  // namespace mossgate::core
