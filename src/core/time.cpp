#include "core/time.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

namespace mossgate::core {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Days from 0001-01-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr std::int64_t kUnixEpochDays = 719162;
constexpr std::int64_t kUnixEpochSeconds = kUnixEpochDays * kSecondsPerDay;
// 400 * 365 days plus 97 leap days; a century that lacks its closing leap day has 36524, and four
// years with one have 1461.
constexpr std::int64_t kDaysPer400Years = 146097;
constexpr std::int64_t kDaysPer100Years = 36524;
constexpr std::int64_t kDaysPer4Years = 1461;

// Days before each month of a year that starts on March 1, so that the leap day
// falls at the very end of the year.
constexpr std::array<int, 12> kDaysBeforeMarchMonth = {0,   31,  61,  92,  122, 153,
                                                       184, 214, 245, 275, 306, 337};

// Rounds toward minus infinity, where plain division truncates toward zero: floorDiv(-1, 86400) is
// -1, not 0. Times before year 1 therefore fall on the preceding day with a remainder that is not
// negative. The divisor must not be zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool isLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysInMonth(std::int64_t year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table directly, so callers must have checked that it is 1 to 12.
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Day number of a civil date, counted from 0001-01-01 (day 0).
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  // Count in years starting March 1, so February's length only matters at a year's end.
  std::int64_t y = month <= 2 ? year - 1 : year;
  int marchMonth = month <= 2 ? month + 9 : month - 3;  // 0 = March ... 11 = February
  std::int64_t daysBeforeYear = 365 * y + floorDiv(y, 4) - floorDiv(y, 100) + floorDiv(y, 400);
  // The March-based year 0 begins 306 days before 0001-01-01.
  return daysBeforeYear + kDaysBeforeMarchMonth[marchMonth] + (day - 1) - 306;
}

struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

// Inverse of daysFromCivil: peels off 400-year eras, centuries, four-year groups and single years,
// then looks up the month.
CivilDate civilFromDays(std::int64_t days) {
  std::int64_t fromMarch0 = days + 306;  // days since 0000-03-01
  std::int64_t era = floorDiv(fromMarch0, kDaysPer400Years);
  std::int64_t dayOfEra = fromMarch0 - era * kDaysPer400Years;

  // The last century of an era and the last year of each four-year group are one day
  // longer; their extra day would otherwise roll over into a fifth group.
  std::int64_t centuries = std::min<std::int64_t>(dayOfEra / kDaysPer100Years, 3);
  // On an era's last day, 146096, the division gives 4 and the cap makes it 3, leaving day 36524
  // of the century. That is group 24, day 1460, where the year is capped at 3 too, so the date
  // comes out as February 29.
  std::int64_t dayOfCentury = dayOfEra - centuries * kDaysPer100Years;
  std::int64_t groups = dayOfCentury / kDaysPer4Years;
  std::int64_t dayOfGroup = dayOfCentury - groups * kDaysPer4Years;
  std::int64_t years = std::min<std::int64_t>(dayOfGroup / 365, 3);
  int dayOfYear = static_cast<int>(dayOfGroup - years * 365);

  // Searches back from February for the last month that starts on or before the day; March starts
  // at 0, so the loop ends there at the latest.
  int marchMonth = 11;
  while (kDaysBeforeMarchMonth[marchMonth] > dayOfYear) --marchMonth;
  int month = marchMonth < 10 ? marchMonth + 3 : marchMonth - 9;
  // January and February close a March-based year but belong to the next civil one.
  std::int64_t year = era * 400 + centuries * 100 + groups * 4 + years + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, dayOfYear - kDaysBeforeMarchMonth[marchMonth] + 1};
}

// A cursor over the text being parsed.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }
  // The NUL at the end matches no digit or separator, so the readers below need no bounds check of
  // their own.
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }

  // Reads exactly `count` decimal digits.
  bool digits(int count, int& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
      char c = peek();
      // Digits read before a failure stay consumed. The fraction loop in parse asks for one digit
      // at a time, so the call that ends it consumes nothing.
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return true;
  }

  bool accept(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  bool acceptEither(char a, char b) { return accept(a) || accept(b); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

Error parseError(std::string_view text, const char* reason) {
  std::string message = "parsing time \"";
  message += text;
  message += "\": ";
  message += reason;
  return Error(std::move(message));
}

}  // namespace

Result<Time> Time::parse(std::string_view text) {
  Scanner in(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!in.digits(4, year) || !in.accept('-') || !in.digits(2, month) || !in.accept('-') ||
      !in.digits(2, day)) {
    return parseError(text, "want a date as YYYY-MM-DD");
  }
  if (!in.acceptEither('T', 't')) return parseError(text, "want 'T' between date and time");
  if (!in.digits(2, hour) || !in.accept(':') || !in.digits(2, minute) || !in.accept(':') ||
      !in.digits(2, second)) {
    return parseError(text, "want a time of day as hh:mm:ss");
  }

  std::int32_t nanos = 0;
  if (in.accept('.')) {
    int digitCount = 0;
    for (int digit = 0; in.digits(1, digit); ++digitCount) {
      // Digits past the ninth are below a nanosecond: dropped.
      if (digitCount < 9) nanos = nanos * 10 + digit;
    }
    if (digitCount == 0) return parseError(text, "want digits after the decimal point");
    // Scales a short fraction to nanoseconds: ".5" leaves 5 here, and eight multiplications make
    // it 500000000.
    for (int i = digitCount; i < 9; ++i) nanos *= 10;
  }

  std::int32_t offset = 0;
  if (!in.acceptEither('Z', 'z')) {
    // Kept before acceptEither moves past the sign, since it is needed once the digits are read.
    char sign = in.peek();
    int offsetHours = 0, offsetMinutes = 0;
    if (!in.acceptEither('+', '-') || !in.digits(2, offsetHours) || !in.accept(':') ||
        !in.digits(2, offsetMinutes)) {
      return parseError(text, "want a zone as Z or +hh:mm");
    }
    if (offsetHours > 23 || offsetMinutes > 59) return parseError(text, "zone offset out of range");
    offset = (offsetHours * 3600 + offsetMinutes * 60) * (sign == '-' ? -1 : 1);
  }
  if (!in.atEnd()) return parseError(text, "extra text after the time");

  // The month must be checked before the day, because daysInMonth uses it as an index.
  if (month < 1 || month > 12) return parseError(text, "month out of range");
  if (day < 1 || day > daysInMonth(year, month)) return parseError(text, "day out of range");
  if (hour > 23) return parseError(text, "hour out of range");
  if (minute > 59) return parseError(text, "minute out of range");
  if (second > 59) return parseError(text, "second out of range");

  Time t;
  std::int64_t localSeconds =
      daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // Local time is ahead of UTC by the offset: 08:00 at +08:00 less 28800 seconds is midnight UTC.
  t.secondsSinceYear1_ = localSeconds - offset;
  t.nanos_ = nanos;
  t.offset_ = offset;
  return t;
}

Time Time::fromUnix(std::int64_t seconds, std::int32_t nanos, std::int32_t offsetSeconds) {
  constexpr std::int32_t kNanosPerSecond = 1000000000;
  Time t;
  // Nanoseconds outside 0..999999999 carry into the seconds: -1 takes one second off and is stored
  // as 999999999.
  t.secondsSinceYear1_ = seconds + floorDiv(nanos, kNanosPerSecond) + kUnixEpochSeconds;
  t.nanos_ = static_cast<std::int32_t>(nanos - floorDiv(nanos, kNanosPerSecond) * kNanosPerSecond);
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::now() {
  auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  // Rounding down rather than toward zero keeps the nanoseconds from going negative when the clock
  // stands before 1970.
  auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds);
  return fromUnix(seconds.count(), static_cast<std::int32_t>(nanos.count()));
}

std::int64_t Time::unixSeconds() const { return secondsSinceYear1_ - kUnixEpochSeconds; }

std::string Time::format() const {
  std::int64_t local = secondsSinceYear1_ + offset_;
  std::int64_t days = floorDiv(local, kSecondsPerDay);
  auto secondOfDay = static_cast<int>(local - days * kSecondsPerDay);
  CivilDate date = civilFromDays(days);

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d",
                        static_cast<long long>(date.year), date.month, date.day, secondOfDay / 3600,
                        secondOfDay / 60 % 60, secondOfDay % 60);
  std::string out(buf, static_cast<std::size_t>(n));

  if (nanos_ != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(nanos_));
    std::string fraction(buf);
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }

  if (offset_ == 0) {
    out += 'Z';
  } else {
    int minutes = (offset_ < 0 ? -offset_ : offset_) / 60;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_ < 0 ? '-' : '+', minutes / 60, minutes % 60);
    out += buf;
  }
  return out;
}

}  // namespace mossgate::core
