// The program's one logger: "YYYY/MM/DD HH:MM:SS text" lines on standard error,
// local date and time, a line feed added when the text lacks one; a service also hands
// each line to its log file (setLogCopy). One call is one line: control characters in
// the text (a server's error, a child's output) are written as \n, \r, \t or \xNN.
//
//   #include <fstream>
//   #include "core/error.h"
//   Error err("exit status 1");
//   logLine("frpc exited: " + err.message());
//   std::ofstream file("agent.log");
//   setLogCopy([&file](std::string_view line) { file << line; });
//
// Never pass a token, a password or a key.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace mossgate::core {

void logLine(std::string_view text);

// Every line from now on, as written to standard error, is also given to `copy`, under
// the logger's lock (so lines arrive whole and in order); nullptr ends it.
void setLogCopy(std::function<void(std::string_view line)> copy);

// The line as logLine writes it, for the given local broken-down time (tests use this).
std::string formatLogLine(std::string_view text, int year, int month, int day, int hour, int minute,
                          int second);

}  // namespace mossgate::core
