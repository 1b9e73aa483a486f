// Facts about the running program and machine.
//
//   auto main = [](int argc, char** argv) {
//     prepareStandardStreams();
//     use(commandLineArguments(argc, argv));
//   };
//   Result<std::filesystem::path> exe = executablePath();
//   std::optional<std::string> pd = environmentVariable("ProgramData");
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace mossgate::platform {

// Full path of the running executable (the operating system's path of the program's module).
core::Result<std::filesystem::path> executablePath();
// The computer's host name as the kernel knows it (no domain appended).
core::Result<std::string> hostName();
// The variable's value; nothing when it is not set.
std::optional<std::string> environmentVariable(const std::string& name);
// The current user's home directory; nothing when it cannot be determined.
std::optional<std::filesystem::path> homeDirectory();
// Windows: the process token is elevated. Linux: the effective user is root.
bool runningElevated();
// The file name of the frpc executable that is installed beside the program.
std::string frpcExecutableName();
// The program's arguments as UTF-8 text. Windows hands argv over in the ANSI code page,
// so there they are read again from the wide command line.
std::vector<std::string> commandLineArguments(int argc, char** argv);
// Standard output and error as the log lines need them (Windows; nothing elsewhere): a
// console shows their UTF-8 as the text it is, and a line feed goes out as the one byte
// it is, not as the CR LF of the C runtime's text mode.
void prepareStandardStreams();

}  // namespace mossgate::platform
