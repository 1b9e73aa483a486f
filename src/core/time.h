// Time: an instant with nanoseconds and the zone offset it was read with.
// The zero value is year 1, January 1, 00:00:00 UTC, the "absent" time of the records.
//
//   Result<Time> t = Time::parse("2026-03-01T08:00:00.5+08:00");
//   t->format();   // "2026-03-01T08:00:00.5+08:00"; an offset of zero is written "Z"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mossgate::core {

class Time {
 public:
  Time() = default;

  // Any RFC 3339 date-time with "Z" or a numeric offset, with or without fractional seconds.
  static Result<Time> parse(std::string_view text);
  // Seconds since 1970-01-01T00:00:00Z, nanoseconds 0..999999999, offset in seconds east of UTC.
  static Time fromUnix(std::int64_t seconds, std::int32_t nanos = 0, std::int32_t offsetSeconds = 0);
  static Time now();  // UTC

  // RFC 3339 with this time's own offset ("Z" for zero) and only the fractional digits needed.
  std::string format() const;

  std::int64_t unixSeconds() const;
  std::int32_t nanoseconds() const { return nanos_; }
  std::int32_t offsetSeconds() const { return offset_; }
  bool isZero() const { return secondsSinceYear1_ == 0 && nanos_ == 0; }

  // Same instant, whatever the offsets.
  bool sameInstant(const Time& other) const {
    return secondsSinceYear1_ == other.secondsSinceYear1_ && nanos_ == other.nanos_;
  }
  // Same instant and same offset: what reads back as the same text.
  bool operator==(const Time& other) const = default;

 private:
  std::int64_t secondsSinceYear1_ = 0;  // UTC seconds since 0001-01-01T00:00:00Z
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

}  // namespace mossgate::core
