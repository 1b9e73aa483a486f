// How startHidden ties a child to the agent on Windows, open to the Windows tests so that
// they can make the tie fail. Internal to src/platform/windows.
//
//   std::filesystem::path program = "C:\\Program Files\\Mossgate\\frpc.exe";
//   std::vector<std::string> args = {"-c", "frpc.toml"};
//   auto child = startHiddenWith(program, args, ChildTie::kDiesWithAgent, &AssignProcessToJobObject);
#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace mossgate::platform::windows {

// Puts the (still suspended) child into the job; FALSE with GetLastError() set on failure.
using AssignToJob = BOOL (*)(HANDLE job, HANDLE process);

core::Result<std::shared_ptr<Child>> startHiddenWith(
    const std::filesystem::path& program, const std::vector<std::string>& args, ChildTie tie,
    AssignToJob assign, ChildEnvironment environment = ChildEnvironment::kInherited);

// The agent's environment as a CreateProcessW block (NAME=value entries, each ended by a
// NUL, then one more), without the proxy variables where asked.
std::wstring environmentBlock(ChildEnvironment environment);

}  // namespace mossgate::platform::windows
