// The program's start-up: options, dispatch of the subcommand, and the exit status.
//
//   #include "core/event_loop.h"
//   #include "platform/system_info.h"
//   auto main = [](int argc, char** argv) {
//     return runMain(platform::commandLineArguments(argc, argv), core::sharedEventLoop());
//   };
#pragma once

#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace mossgate::client {

inline constexpr const char* kUsage =
    "Usage: mossgate-client "
    "enroll|set-alias|open-ui|open-ssh-settings|run|service|install-service|uninstall-service|"
    "ssh-maintenance|ssh-approval-service|install-ssh-approval|uninstall-ssh-approval";
inline constexpr const char* kUnknownCommand = "unknown command";

// Runs the program for `args` (argument 0 is the program as started) and returns the
// exit status: 0 on success, 1 when the subcommand failed, 2 for an option error.
// `loop` is the program's event loop (run by a thread of its own).
int runMain(const std::vector<std::string>& args, boost::asio::io_context& loop);

}  // namespace mossgate::client
