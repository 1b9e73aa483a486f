// The process's one long-lived event loop: an io_context run by a single thread that
// starts on first use and lasts until the process ends. It carries the small waiting
// jobs that once had a thread each: the steady clock's scheduled calls (Context
// deadlines), the watch on frpc's end and the status collection's queries and probes.
// Its handlers must never block. The program's main takes it and hands it to what needs
// it; nothing else in the program names it.
//
//   #include <boost/asio/io_context.hpp>
//   #include <boost/asio/post.hpp>
//   #include "core/log.h"
//   boost::asio::io_context& loop = sharedEventLoop();   // in main, then handed to what needs it
//   boost::asio::post(loop, [] { logLine("on the loop"); });
#pragma once

namespace boost::asio {
class io_context;
}

namespace mossgate::core {

boost::asio::io_context& sharedEventLoop();

// Stops the loop and joins its thread, for the very end of a program's main: a thread
// killed inside its wait as the process ends makes Wine print a stray line on standard
// error. Nothing queued then runs any more, so nothing may wait on a deadline after it.
// Never from a library's unloading (a DLL's static destructors run under the loader
// lock, which the ending thread needs).
void stopSharedEventLoop();

}  // namespace mossgate::core
