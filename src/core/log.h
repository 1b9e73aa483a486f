// The program's one logger: "YYYY/MM/DD HH:MM:SS text" lines on standard error,
// local date and time, a line feed added when the text lacks one.
//
//   logLine("frpc exited: " + err.message());
//
// Never pass a token, a password or a key.
#pragma once

#include <string>
#include <string_view>

namespace mossgate::core {

void logLine(std::string_view text);

// The line as logLine writes it, for the given local broken-down time (tests use this).
std::string formatLogLine(std::string_view text, int year, int month, int day, int hour,
                          int minute, int second);

}  // namespace mossgate::core
