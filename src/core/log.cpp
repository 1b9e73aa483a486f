/*
 * Writes time-stamped lines to standard error and hands each to an optional copy function. One
 * mutex covers the time conversion, the writing and the copy function, so lines from several
 * threads do not mix. The copy function runs with that mutex held and must not call logLine or
 * setLogCopy, because std::mutex is not recursive.
 */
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
}  // namespace

std::string formatLogLine(std::string_view text, int year, int month, int day, int hour,
                          int minute, int second) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", year, month, day, hour,
                minute, second);
  std::string line(stamp);
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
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
