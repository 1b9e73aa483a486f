#include "core/event_loop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>
#include <thread>

#include "core/log.h"

namespace mossgate::core {

namespace asio = boost::asio;

namespace {

// The loop and its thread. The io_context is never destroyed (a thread that outlives
// main may still post to it), but when the process ends normally the loop is stopped
// and its thread joined: a thread killed inside a wait as the process ends makes Wine
// print a stray line on standard error, and nothing queued then matters any more.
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

  ~SharedLoop() {
    io_->stop();
    // A handler that ends the process runs on the loop's own thread, which cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  asio::io_context& io() { return *io_; }

 private:
  asio::io_context* io_;
  std::thread thread_;
};

}  // namespace

asio::io_context& sharedEventLoop() {
  static SharedLoop loop;
  return loop.io();
}

}  // namespace mossgate::core
