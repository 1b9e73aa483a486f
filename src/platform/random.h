// Cryptographically secure random bytes from the operating system.
//
//   Result<std::string> bytes = randomBytes(16);
//   Result<std::uint64_t> n = randomNumber();
//   std::string password = randomHex(24);   // 48 hex digits
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/result.h"

namespace mossgate::platform {

core::Result<std::string> randomBytes(std::size_t count);
core::Result<std::uint64_t> randomNumber();

// `count` random bytes as 2*count lower-case hex digits, high nibble first. Secrets are
// made from it, so a failing random source ends the program rather than go on without.
std::string randomHex(std::size_t count);

}  // namespace mossgate::platform
