// SHA-1 of a byte string, from the system's own cryptography (OpenSSL on Linux, CNG on
// Windows). Not for anything that must resist collisions: it is what Windows derives a
// service's security identifier with.
//
//   std::array<std::uint8_t, 20> digest = sha1("abc");
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace mossgate::platform {

std::array<std::uint8_t, 20> sha1(std::string_view bytes);

}  // namespace mossgate::platform
