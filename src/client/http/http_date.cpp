/*
 * Formats a UTC time for HTTP and caches the result per thread, so callers need no lock. The
 * returned reference points into that cache: its text changes when the same thread asks for a
 * different second.
 */
#include "client/http/http_date.h"

#include <cstdio>

namespace mossgate::client {

namespace {

// Sunday comes first because c_encoding() counts from Sunday as 0.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string format(std::chrono::sys_seconds second) {
  using namespace std::chrono;
  sys_days day = floor<days>(second);
  year_month_day date{day};
  hh_mm_ss<seconds> time{second - day};
  // A four-digit year gives 29 characters plus the terminator.
  char text[32];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kWeekdays[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace

const std::string& httpDate(std::chrono::system_clock::time_point when) {
  thread_local std::chrono::sys_seconds cachedSecond{};
  // Formatted from the initial second, the epoch, so text and key agree even if the first call
  // asks for exactly that second.
  thread_local std::string cachedText = format(cachedSecond);
  auto second = std::chrono::floor<std::chrono::seconds>(when);
  if (second != cachedSecond) {
    cachedSecond = second;
    cachedText = format(second);
  }
  return cachedText;
}

}  // namespace mossgate::client
