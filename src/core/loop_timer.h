// A timer of an event loop that keeps the time of a core::Clock: the wait is scheduled
// through the clock and its handler posted to the loop, so that a test drives every
// timer of the program with a ManualClock. On the steady clock it is the loop's own
// timer, which reads the same clock. Use it on the loop's thread only (or before the
// loop runs); the loop must run on one thread.
//
//   #include <boost/asio/io_context.hpp>
//   #include "core/log.h"
//   using namespace std::chrono_literals;
//   LoopTimer timer(given<boost::asio::io_context>(), steadyClock());
//   timer.expiresAfter(850ms, [] { logLine("late"); });                // runs on the loop's thread
//   timer.expiresAt(steadyClock()->now() + 2s, [] { logLine("due"); });   // replaces the call above
//   timer.cancel();                                                   // nothing of it runs any more
#pragma once

#include <functional>
#include <memory>

#include "core/clock.h"

namespace boost::asio {
class io_context;
}

namespace mossgate::core {

class LoopTimer {
 public:
  LoopTimer(boost::asio::io_context& loop, std::shared_ptr<Clock> clock);
  ~LoopTimer();  // cancels
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  Clock::time_point now() const { return clock_->now(); }
  const std::shared_ptr<Clock>& clock() const { return clock_; }

  // Calls `fire` on the loop's thread once `when` has come, unless cancelled or set
  // again first; a timer holds one call at a time.
  void expiresAt(Clock::time_point when, std::function<void()> fire);
  void expiresAfter(Clock::duration d, std::function<void()> fire);
  void cancel();

  struct Shared;
  struct Native;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Clock> clock_;
  std::function<void()> cancelScheduled_;
  std::unique_ptr<Native> native_;  // on the steady clock only
};

}  // namespace mossgate::core
