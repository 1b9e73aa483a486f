// "Remote-SSH.ps1", the script that handles the temporary local accounts, run in one of
// its modes: the exact argument list, the payload as JSON on standard input (nothing of
// it ever reaches a command line), no window, and a time limit that ends the script
// with everything it started.
//
//   auto& ctx = given<Context>();
//   std::filesystem::path interpreter = "C:\\Windows\\System32\\powershell.exe";
//   std::filesystem::path script = "C:\\Program Files\\Mossgate\\Remote-SSH.ps1";
//   core::SSHAccess grant;
//   auto out = runSSHAccountAction(ctx.withTimeout(kPrepareLimit), interpreter, script,
//                                  kPrepareMode, &grant);
//   if (!out.ok()) return out.error();   // "Windows SSH Prepare: exit status 1"
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/records.h"
#include "core/result.h"

namespace mossgate::client {

inline constexpr std::string_view kAccountScript = "Remote-SSH.ps1";
// The scripts' shared files beside them: "MossgateSSH.<part>.ps1".
inline constexpr std::string_view kScriptLibraryPrefix = "MossgateSSH.";
inline constexpr std::string_view kSweepMode = "Sweep";
inline constexpr std::string_view kPrepareMode = "Prepare";
inline constexpr std::string_view kCleanupMode = "Cleanup";
inline constexpr std::chrono::seconds kSweepLimit{20};
inline constexpr std::chrono::seconds kPrepareLimit{22};
inline constexpr std::chrono::seconds kCleanupLimit{12};

// What runs as SYSTEM (root) with the script: the interpreter, the script and the shared
// files beside it, each with every folder above it, out of every other account's reach
// (checkTrustedPath). Checked before each run, not once at start, so that a file
// swapped, or a folder handed to another account, after the service started is caught
// before it runs.
core::Status checkAccountScriptTrust(const std::filesystem::path& interpreter,
                                     const std::filesystem::path& script);

// The script's standard output, untrimmed; or "Windows SSH <mode>: <cause>" when the
// trust check above refused, it could not start, exited with another status than 0, or
// was ended at `ctx`'s end. A null `payload` is sent as the JSON literal null.
core::Result<std::string> runSSHAccountAction(const core::Context& ctx,
                                              const std::filesystem::path& interpreter,
                                              const std::filesystem::path& script, std::string_view mode,
                                              const core::SSHAccess* payload);

}  // namespace mossgate::client
