// A clock that stands still until it is moved on, for tests of code that waits: what
// would take seconds of real time takes a few calls.
//
//   #include <thread>
//   #include "core/context.h"
//   auto clock = std::make_shared<ManualClock>();
//   Context ctx = Context::background(clock).withCancel();
//   std::thread loop([&] { ctx.waitFor(1s); });
//   if (!clock->waitForSleepers(1)) return {};   // the loop pauses
//   clock->advance(1s);                          // and wakes once its pause is over
//   loop.join();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/clock.h"

namespace mossgate::core {

class ManualClock final : public Clock, public std::enable_shared_from_this<ManualClock> {
 public:
  time_point now() const override;
  // Starts at setWallTime's time (2026-01-01T00:00:00Z unless set) and moves with now().
  Time wallTime() const override;
  void setWallTime(Time t);
  // `fire` runs on the thread that advances the clock past `when`.
  std::function<void()> schedule(time_point when, std::function<void()> fire, Wake wake) override;

  // Moves time on by `d`, running each scheduled call that falls due on the way at its
  // own time, earliest first (calls scheduled meanwhile included). One thread advances.
  void advance(duration d);

  // When the earliest scheduled call falls due; none when nothing is scheduled.
  std::optional<time_point> nextCall() const;

  // Threads pausing on this clock now (scheduled kSleeper calls not yet run).
  std::size_t sleepers() const;
  // Waits, in real time and at most `limit`, until at least `n` threads pause on this
  // clock; false when the limit passed first.
  bool waitForSleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Call {
    std::function<void()> fire;
    Wake wake;
  };
  using Key = std::pair<time_point, std::uint64_t>;  // scheduling order breaks ties

  void cancel(const Key& key);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  // Any fixed start will do; far from zero so that now() - d stays representable.
  time_point now_ = time_point(std::chrono::hours(24));
  time_point wallSetAt_ = now_;
  Time wallAtSet_ = Time::fromUnix(1767225600);
  std::map<Key, Call> pending_;
  std::uint64_t nextSeq_ = 0;
  std::size_t sleepers_ = 0;
};

}  // namespace mossgate::core
