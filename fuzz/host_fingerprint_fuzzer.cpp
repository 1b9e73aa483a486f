// The host key fingerprint check: whatever it accepts is "SHA256:" and the unpadded
// base64 of exactly 32 bytes, which encodes back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/ssh/grant_rules.h"
#include "core/base64.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mossgate;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!client::validHostFingerprint(text)) return 0;
  constexpr std::string_view kPrefix = "SHA256:";
  fuzz::fuzzCheck(text.substr(0, kPrefix.size()) == kPrefix, "a fingerprint without SHA256:");
  std::string_view digest = text.substr(kPrefix.size());
  auto bytes = core::decodeBase64(digest, core::kUnpadded);
  fuzz::fuzzCheck(bytes && bytes->size() == 32, "an accepted fingerprint is no 32-byte digest");
  // ssh-keygen's form: the padded encoding without its one "=".
  fuzz::fuzzCheck(core::encodeBase64(*bytes) == std::string(digest) + "=",
                  "an accepted fingerprint is not the canonical base64 of its digest");
  return 0;
}
