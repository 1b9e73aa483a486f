#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "platform/random.h"

namespace mossgate::platform {

core::Result<std::uint64_t> randomNumber() {
  auto bytes = randomBytes(sizeof(std::uint64_t));
  if (!bytes.ok()) return bytes.error();
  std::uint64_t n = 0;
  std::memcpy(&n, bytes->data(), sizeof n);
  return n;
}

std::string randomHex(std::size_t count) {
  auto bytes = randomBytes(count);
  if (!bytes.ok()) {
    core::logLine(bytes.error().message());
    std::exit(1);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(count * 2);
  for (unsigned char byte : *bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0f];
  }
  return hex;
}

}  // namespace mossgate::platform
