// The authorized-keys parser behind the operator key: a key that parses is written anew
// as "type base64" and that line parses to the same key, without options or comment.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/authorized_key.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mossgate;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto key = core::parseAuthorizedKey(line);
  if (!key.ok()) return 0;
  const std::string written = core::authorizedKeyLine(*key);
  auto again = core::parseAuthorizedKey(written);
  fuzz::fuzzCheck(again.ok(), "a written key line does not parse");
  fuzz::fuzzCheck(again->type == key->type && again->blob == key->blob, "a written key is another key");
  fuzz::fuzzCheck(again->options.empty() && again->comment.empty(),
                  "a written key kept options or a comment");
  fuzz::fuzzCheck(core::authorizedKeyLine(*again) == written, "a key line is written differently twice");
  return 0;
}
