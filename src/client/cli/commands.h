// The subcommands and the operation each one starts.
//
//   Invocation call;
//   call.options = given<Options>();
//   if (const Command* command = findCommand("run")) return command->operation(call);
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "client/options.h"
#include "core/context.h"
#include "core/result.h"

namespace boost::asio {
class io_context;
}

namespace mossgate::client {

// What main hands an operation: its options and, for some, more.
struct Invocation {
  core::Context ctx = core::Context::background();  // cancelled by Ctrl+C where captured
  boost::asio::io_context* loop = nullptr;          // the program's event loop
  Options options;
  std::filesystem::path executable;
  // Only for "ssh-maintenance".
  std::string request;
  std::string fingerprint;
  std::string work;
};

struct Command {
  const char* name;
  bool capturesInterrupt;  // "run" and "ssh-maintenance" wind down on Ctrl+C
  std::function<core::Status(const Invocation&)> operation;
};

// The command named exactly `name` (case-sensitive), or nullptr.
const Command* findCommand(const std::string& name);

}  // namespace mossgate::client
