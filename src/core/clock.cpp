#include "core/clock.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/event_loop.h"

namespace mossgate::core {

namespace {

namespace asio = boost::asio;

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  Time wallTime() const override { return Time::now(); }

  std::function<void()> schedule(time_point when, std::function<void()> fire, Wake) override {
    asio::io_context& loop = sharedEventLoop();
    // The timer is touched on the loop's thread only; the pending wait keeps it alive.
    auto timer = std::make_shared<asio::steady_timer>(loop, when);
    asio::post(loop, [timer, fire = std::move(fire)]() mutable {
      timer->async_wait([timer, fire = std::move(fire)](const boost::system::error_code& ec) {
        // A cancelled wait still completes, with an error in ec, and must not fire.
        if (!ec) fire();
      });
    });
    // Weak, so a kept cancel function does not hold the timer; after the wait has completed,
    // lock() finds nothing.
    std::weak_ptr<asio::steady_timer> weak = timer;
    return [weak, &loop] {
      asio::post(loop, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    };
  }
};

}  // namespace

std::shared_ptr<Clock> steadyClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace mossgate::core
