#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstring>

namespace mossgate::platform {

core::Result<std::string> randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()),
                                    static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) return core::Error("random source: BCryptGenRandom failed");
  return bytes;
}

core::Result<std::uint64_t> randomNumber() {
  auto bytes = randomBytes(sizeof(std::uint64_t));
  if (!bytes.ok()) return bytes.error();
  std::uint64_t n = 0;
  std::memcpy(&n, bytes->data(), sizeof n);
  return n;
}

}  // namespace mossgate::platform
