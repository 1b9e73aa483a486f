#include "core/loop_timer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <mutex>

namespace mossgate::core {

// What the clock's call and the call posted to the loop share with the timer. The
// clock calls on a thread of its own, which may be late: the loop may have stopped or
// the timer gone by then, or cancelled or set again.
struct LoopTimer::Shared {
  std::mutex mu;
  boost::asio::io_context* loop;  // null once the timer has gone
  std::uint64_t generation = 0;   // bumped by every cancel
};

// The steady clock's own schedule() would run each wait on the shared event loop and
// post back from there: two threads and two hand-overs for what the loop's timer does
// alone, and the HTTP server sets a limit or two per request.
struct LoopTimer::Native {
  explicit Native(boost::asio::io_context& loop) : timer(loop) {}
  boost::asio::steady_timer timer;
};

namespace {

// Runs `fire` when the timer is still armed as `armedAs` and still there, and disarms it,
// so that a later cancel has nothing to undo; on the loop's thread.
template <typename SharedState, typename Fire>
void fireIfCurrent(SharedState& shared, std::uint64_t armedAs, Fire& fire) {
  {
    std::lock_guard lock(shared.mu);
    if (!shared.loop || shared.generation != armedAs) return;
    ++shared.generation;
  }
  fire();
}

}  // namespace

LoopTimer::LoopTimer(boost::asio::io_context& loop, std::shared_ptr<Clock> clock)
    : shared_(std::make_shared<Shared>()), clock_(std::move(clock)) {
  shared_->loop = &loop;
  if (clock_ == steadyClock()) native_ = std::make_unique<Native>(loop);
}

LoopTimer::~LoopTimer() {
  cancel();
  std::lock_guard lock(shared_->mu);
  shared_->loop = nullptr;
}

void LoopTimer::expiresAt(Clock::time_point when, std::function<void()> fire) {
  cancel();
  std::uint64_t armedAs;
  {
    std::lock_guard lock(shared_->mu);
    armedAs = shared_->generation;
  }
  if (native_) {
    native_->timer.expires_at(when);
    native_->timer.async_wait([shared = shared_, armedAs,
                               fire = std::move(fire)](const boost::system::error_code& ec) mutable {
      if (!ec) fireIfCurrent(*shared, armedAs, fire);
    });
    return;
  }
  auto post = [shared = shared_, armedAs, fire = std::move(fire)]() mutable {
    std::lock_guard lock(shared->mu);
    if (!shared->loop || shared->generation != armedAs) return;
    boost::asio::post(*shared->loop, [shared, armedAs, fire = std::move(fire)]() mutable {
      fireIfCurrent(*shared, armedAs, fire);
    });
  };
  cancelScheduled_ = clock_->schedule(when, std::move(post), Clock::Wake::kDeadline);
}

void LoopTimer::expiresAfter(Clock::duration d, std::function<void()> fire) {
  expiresAt(clock_->now() + d, std::move(fire));
}

void LoopTimer::cancel() {
  {
    std::lock_guard lock(shared_->mu);
    ++shared_->generation;
  }
  if (native_) native_->timer.cancel();
  if (!cancelScheduled_) return;
  auto cancelScheduled = std::move(cancelScheduled_);
  cancelScheduled_ = nullptr;
  cancelScheduled();
}

}  // namespace mossgate::core
