// The RFC 3339 reader: a time that reads writes a text that reads back to the same time
// and the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/time.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using mossgate::core::Time;
  using mossgate::fuzz::fuzzCheck;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto time = Time::parse(text);
  if (!time.ok()) return 0;
  const std::string written = time->format();
  auto again = Time::parse(written);
  fuzzCheck(again.ok(), "a formatted time does not read");
  fuzzCheck(*again == *time, "a formatted time reads as another time");
  fuzzCheck(again->format() == written, "a time formats differently the second time");
  fuzzCheck(Time::fromUnix(time->unixSeconds(), time->nanoseconds(), time->offsetSeconds()) == *time,
            "the Unix form of a time is another time");
  return 0;
}
