// The process's one long-lived event loop: an io_context run by a single thread that
// starts on first use and lasts until the process ends (when it ends normally, the loop
// is stopped and its thread joined). It carries the small waiting
// jobs that once had a thread each: Context deadlines, the watch on frpc's end and the
// status collection's queries and probes. Its handlers must never block.
//
//   boost::asio::post(sharedEventLoop(), [] { ... });
#pragma once

namespace boost::asio {
class io_context;
}

namespace mossgate::core {

boost::asio::io_context& sharedEventLoop();

}  // namespace mossgate::core
