// The program's one source of time: Context deadlines, waits and pauses, the timers of
// the event loops (core/loop_timer.h) and the time of day all read it. Production runs
// on the steady clock; tests hand a ManualClock (core/manual_clock.h) to
// Context::background and move time on themselves.
//
//   #include "core/log.h"
//   auto clock = steadyClock();
//   auto cancel = clock->schedule(clock->now() + 2s, [] { logLine("woken"); }, Clock::Wake::kDeadline);
//   cancel();   // before it fired: it never fires
//   Time today = clock->wallTime();
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/time.h"

namespace mossgate::core {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  // What a scheduled call is for: a thread pausing for a while (waitFor, pause) or the
  // deadline of work in progress. Only a manual clock tells them apart, so a test can
  // wait until every loop it drives is pausing.
  enum class Wake { kDeadline, kSleeper };

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // The time of day (UTC), for what is compared with times other machines wrote.
  virtual Time wallTime() const = 0;
  // Calls `fire` once, on a thread of the clock's own, when `when` has come. The returned
  // function cancels the call if it has not started; it may be called from any thread,
  // more than once, and after the call has run.
  virtual std::function<void()> schedule(time_point when, std::function<void()> fire, Wake wake) = 0;
};

// The steady clock; scheduled calls run on the shared event loop (core/event_loop.h).
std::shared_ptr<Clock> steadyClock();

}  // namespace mossgate::core
