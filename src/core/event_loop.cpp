#include "core/event_loop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"

namespace mossgate::core {

namespace asio = boost::asio;

namespace {

// The loop and its thread. The io_context is never destroyed: a thread that outlives
// main may still post to it.
class SharedLoop {
 public:
  SharedLoop() : io_(new asio::io_context(1)) {
    thread_ = std::thread([io = io_] {
      auto work = asio::make_work_guard(*io);
      for (;;) {
        try {
          io->run();
          break;
        } catch (const std::exception& e) {
          // Only an exhausted system gets here; the loop goes on with its other work.
          logLine(std::string("event loop: ") + e.what());
        }
      }
    });
  }

  void stop() {
    std::lock_guard lock(stopMu_);
    io_->stop();
    if (!thread_.joinable()) return;
    // A handler that ends the program runs on the loop's own thread, which cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  asio::io_context& io() { return *io_; }

 private:
  asio::io_context* io_;
  std::mutex stopMu_;
  std::thread thread_;
};

std::atomic<SharedLoop*> started{nullptr};

}  // namespace

asio::io_context& sharedEventLoop() {
  static SharedLoop* const loop = [] {
    auto* made = new SharedLoop;
    started.store(made);
    return made;
  }();
  return loop->io();
}

void stopSharedEventLoop() {
  if (SharedLoop* loop = started.load()) loop->stop();
}

}  // namespace mossgate::core
