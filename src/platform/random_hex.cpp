#include <cstdlib>

#include "core/log.h"
#include "platform/random.h"

namespace mossgate::platform {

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
