#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace mossgate::core {

namespace {
std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& logCopy() {
  static std::function<void(std::string_view)> copy;
  return copy;
}
// Control characters inside the text are written as visible escapes, so a text from
// outside (a server's error, a child's output) cannot end the line early and forge a
// line of its own: \n, \r and \t by name, every other C0 byte and DEL as \xNN. A line
// feed at the very end (or CR LF, as Windows programs end their lines) is the line's own
// end and stays one line feed.
void appendEscaped(std::string& line, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      line += c;
      continue;
    }
    switch (c) {
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      default:
        line += "\\x";
        line += kHex[byte >> 4];
        line += kHex[byte & 0xf];
    }
  }
}
}  // namespace

std::string formatLogLine(std::string_view text, int year, int month, int day, int hour, int minute,
                          int second) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", year, month, day, hour, minute,
                second);
  std::string line(stamp);
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  line.reserve(line.size() + text.size() + 1);
  appendEscaped(line, text);
  line += '\n';
  return line;
}

void logLine(std::string_view text) {
  std::lock_guard lock(logMutex());
  // std::localtime shares a static buffer; the mutex covers it too.
  std::time_t now = std::time(nullptr);
  std::tm local = *std::localtime(&now);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024/01.
  std::string line = formatLogLine(text, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                   local.tm_hour, local.tm_min, local.tm_sec);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (logCopy()) logCopy()(line);
}

void setLogCopy(std::function<void(std::string_view line)> copy) {
  std::lock_guard lock(logMutex());
  logCopy() = std::move(copy);
}

}  // namespace mossgate::core
