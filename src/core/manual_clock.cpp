#include "core/manual_clock.h"

#include <algorithm>

namespace mossgate::core {

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Time ManualClock::wallTime() const {
  std::lock_guard lock(mu_);
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now_ - wallSetAt_).count();
  constexpr std::int64_t kNanos = 1'000'000'000;
  std::int64_t nanos = wallAtSet_.nanoseconds() + since % kNanos;
  std::int64_t seconds = wallAtSet_.unixSeconds() + since / kNanos + nanos / kNanos;
  return Time::fromUnix(seconds, static_cast<std::int32_t>(nanos % kNanos));
}

void ManualClock::setWallTime(Time t) {
  std::lock_guard lock(mu_);
  wallSetAt_ = now_;
  wallAtSet_ = t;
}

std::optional<Clock::time_point> ManualClock::nextCall() const {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return std::nullopt;
  return pending_.begin()->first.first;
}

std::function<void()> ManualClock::schedule(time_point when, std::function<void()> fire, Wake wake) {
  Key key;
  {
    std::lock_guard lock(mu_);
    key = Key{when, nextSeq_++};
    pending_.emplace(key, Call{std::move(fire), wake});
    if (wake == Wake::kSleeper) ++sleepers_;
  }
  changed_.notify_all();
  std::weak_ptr<ManualClock> weak = weak_from_this();
  return [weak, key] {
    if (auto clock = weak.lock()) clock->cancel(key);
  };
}

void ManualClock::cancel(const Key& key) {
  std::function<void()> dropped;  // destroyed outside the lock: it may own contexts
  {
    std::lock_guard lock(mu_);
    auto found = pending_.find(key);
    // The call has already run or been cancelled, so cancelling again is harmless.
    if (found == pending_.end()) return;
    if (found->second.wake == Wake::kSleeper) --sleepers_;
    dropped = std::move(found->second.fire);
    pending_.erase(found);
  }
  changed_.notify_all();
}

void ManualClock::advance(duration d) {
  time_point target;
  {
    std::lock_guard lock(mu_);
    target = now_ + d;
  }
  for (;;) {
    std::function<void()> fire;
    {
      std::lock_guard lock(mu_);
      auto first = pending_.begin();
      if (first == pending_.end() || first->first.first > target) {
        now_ = std::max(now_, target);
        break;
      }
      // A call scheduled for a time already past runs at the present time; this step never turns
      // the clock back.
      now_ = std::max(now_, first->first.first);
      if (first->second.wake == Wake::kSleeper) --sleepers_;
      fire = std::move(first->second.fire);
      pending_.erase(first);
    }
    changed_.notify_all();
    // Runs without the lock, so that it can call now or schedule on this clock.
    fire();
  }
  changed_.notify_all();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool ManualClock::waitForSleepers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
}

}  // namespace mossgate::core
