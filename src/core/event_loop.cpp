#include "core/event_loop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>
#include <thread>

#include "core/log.h"

namespace mossgate::core {

namespace asio = boost::asio;

asio::io_context& sharedEventLoop() {
  // Never destroyed and its thread never joined: deadlines and watches may still be
  // queued while the process ends.
  static asio::io_context* const loop = [] {
    auto* io = new asio::io_context(1);
    auto* work = new asio::executor_work_guard<asio::io_context::executor_type>(
        asio::make_work_guard(*io));
    std::thread([io, work] {
      for (;;) {
        try {
          io->run();
          break;
        } catch (const std::exception& e) {
          // Only an exhausted system gets here; the loop goes on with its other work.
          logLine(std::string("event loop: ") + e.what());
        }
      }
      delete work;
    }).detach();
    return io;
  }();
  return *loop;
}

}  // namespace mossgate::core
