// Runs a helper program to its end with text on standard input and its output
// collected, in a process group (Linux) or kill-on-close job object (Windows) of its
// own, so that whatever it starts ends with it: at its time limit, on cancellation, and
// when it exits.
//
//   std::filesystem::path interpreter = "/usr/bin/pwsh";
//   std::vector<std::string> args = {"-NoProfile", "-File", "Remote-SSH.ps1"};
//   auto run = runCaptured(given<Context>().withTimeout(22s), interpreter, args, {.input = "{}"});
//   if (!run.ok()) return run.error();          // it could not be started
//   if (!run->ended.ok()) return run->ended;    // "exit status 3", "signal: killed", or ctx's error
//   use(run->output);
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace mossgate::platform {

struct CaptureOptions {
  std::string input;        // written to standard input, which is then closed
  bool withErrors = false;  // standard error joins standard output (else the null device)
  bool hideWindow = false;  // Windows: the program's main window starts hidden
};

struct CapturedRun {
  // No error for exit status 0; otherwise as Child::wait words it, or the context's error
  // when the context ended first and the group was killed.
  core::Status ended;
  int exitCode = -1;  // the program's exit status; -1 when it was killed or ended by a signal
  std::string output;
};

// Output is read while the program runs and for at most this long after it ended, so
// that a process which escaped the group and holds the pipe cannot hold the caller.
inline constexpr std::chrono::milliseconds kCapturedOutputGrace{500};

// An error only when the program could not be started.
core::Result<CapturedRun> runCaptured(const core::Context& ctx, const std::filesystem::path& program,
                                      const std::vector<std::string>& args,
                                      const CaptureOptions& options);

}  // namespace mossgate::platform
