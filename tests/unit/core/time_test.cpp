#include "core/time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mossgate::core {
namespace {

TEST(TimeTest, ParseAndFormatRoundTrip) {
  struct Case {
    std::string text;
    std::string formatted;
  };
  const std::vector<Case> cases = {
      {"2026-03-01T08:00:00.5+08:00", "2026-03-01T08:00:00.5+08:00"},
      {"2026-03-01T08:00:00.500000000Z", "2026-03-01T08:00:00.5Z"},
      {"2024-02-29T23:59:59.999999999-05:30", "2024-02-29T23:59:59.999999999-05:30"},
      {"2024-02-29t23:59:59.000000001z", "2024-02-29T23:59:59.000000001Z"},
      {"2000-01-01T00:00:00+00:00", "2000-01-01T00:00:00Z"},
      {"2000-01-01T00:00:00-00:00", "2000-01-01T00:00:00Z"},
      {"2000-01-01T00:00:00.000Z", "2000-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.1234567891Z", "1969-12-31T23:59:59.123456789Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.25+14:00", "9999-12-31T23:59:59.25+14:00"},
      {"2023-06-15T01:30:00-23:59", "2023-06-15T01:30:00-23:59"},
  };
  for (const auto& c : cases) {
    Result<Time> t = Time::parse(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->format(), c.formatted) << c.text;
  }
}

TEST(TimeTest, KnownInstants) {
  struct Case {
    std::string text;
    std::int64_t unixSeconds;
    std::int32_t nanos;
  };
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1970-01-01T08:00:00+08:00", 0, 0},
      {"1969-12-31T19:00:00.000000007-05:00", 0, 7},
      {"2001-09-09T01:46:40Z", 1000000000, 0},
      {"2038-01-19T00:00:00Z", 2147472000, 0},
      {"1900-03-01T00:00:00Z", -2203891200, 0},
      {"1600-02-29T00:00:00Z", -11670998400, 0},
      {"2100-03-01T00:00:00Z", 4107542400, 0},
      {"2400-02-29T00:00:00Z", 13574563200, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0},
      {"9999-12-31T00:00:00Z", 253402214400, 0},
  };
  for (const auto& c : cases) {
    Result<Time> t = Time::parse(c.text);
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(t->unixSeconds(), c.unixSeconds) << c.text;
    EXPECT_EQ(t->nanoseconds(), c.nanos) << c.text;
    EXPECT_TRUE(Time::fromUnix(c.unixSeconds, c.nanos).sameInstant(*t)) << c.text;
  }
}

TEST(TimeTest, EveryDayOfFourCenturiesRoundTrips) {
  // 1600-01-01 to 2400-12-31 covers every kind of leap-year rule twice.
  const std::int64_t first = -11676096000;
  const std::int64_t last = 13601088000;
  std::int64_t previousDay = -1;
  for (std::int64_t s = first; s <= last; s += 86400) {
    Time t = Time::fromUnix(s + 43200);
    std::string text = t.format();
    Result<Time> back = Time::parse(text);
    ASSERT_TRUE(back.ok()) << text;
    ASSERT_EQ(back->unixSeconds(), s + 43200) << text;
    int day = std::stoi(text.substr(8, 2));
    ASSERT_TRUE(day == previousDay + 1 || day == 1) << text;
    previousDay = day;
  }
}

TEST(TimeTest, ZeroValueIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero.format(), "0001-01-01T00:00:00Z");
  Result<Time> parsed = Time::parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, zero);
  EXPECT_FALSE(Time::fromUnix(0).isZero());
}

TEST(TimeTest, OffsetIsKeptButInstantCompares) {
  Result<Time> east = Time::parse("2026-03-01T08:00:00+08:00");
  Result<Time> utc = Time::parse("2026-03-01T00:00:00Z");
  ASSERT_TRUE(east.ok() && utc.ok());
  EXPECT_TRUE(east->sameInstant(*utc));
  EXPECT_FALSE(*east == *utc);
  EXPECT_EQ(east->offsetSeconds(), 8 * 3600);
  EXPECT_EQ(Time::fromUnix(1000000000, 5, 3600).format(), "2001-09-09T02:46:40.000000005+01:00");
  EXPECT_EQ(Time::fromUnix(0, 0, -(9 * 3600 + 30 * 60)).format(), "1969-12-31T14:30:00-09:30");
}

TEST(TimeTest, NowIsUtcAndReadsBack) {
  Time now = Time::now();
  EXPECT_EQ(now.offsetSeconds(), 0);
  EXPECT_GT(now.unixSeconds(), 1700000000);
  Result<Time> back = Time::parse(now.format());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, now);
}

TEST(TimeTest, RejectsInvalidText) {
  const std::vector<std::string> invalid = {
      "",
      "2024-02-30T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-10T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-32T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T12:60:00Z",
      "2024-12-31T23:59:60Z",
      "2024-01-01 00:00:00Z",
      "2024-01-01T00:00:00",
      "2024-01-01",
      "2024-01-01T00:00:00.Z",
      "2024-01-01T00:00:00,5Z",
      "2024-01-01T00:00:00+0800",
      "2024-01-01T00:00:00+08",
      "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00+08:60",
      "24-01-01T00:00:00Z",
      "2024-1-01T00:00:00Z",
      "2024-01-01T0:00:00Z",
      "2024-01-01T00:00:00Zjunk",
      "2024-01-01T00:00:00UTC",
      " 2024-01-01T00:00:00Z",
      "+2024-01-01T00:00:00Z",
  };
  for (const auto& text : invalid) {
    Result<Time> t = Time::parse(text);
    EXPECT_FALSE(t.ok()) << "accepted \"" << text << "\" as " << t->format();
  }
}

}  // namespace
}  // namespace mossgate::core
