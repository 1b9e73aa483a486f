// Standard base64 (RFC 4648 alphabet with "+" and "/"), as PEM bodies, HTTP Basic
// credentials and OpenSSH key lines write it.
//
//   encodeBase64("ab");                     // "YWI="
//   decodeBase64("YWI=");                   // "ab"
//   decodeBase64("YWI");                    // nothing: the "=" fill is required
//   decodeBase64("YWI", kUnpadded);         // "ab": SHA256 fingerprints leave it out
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mossgate::core {

enum Base64Padding { kPadded, kUnpadded };

// With "=" fill to a multiple of four characters.
std::string encodeBase64(std::string_view bytes);

// Nothing for a character outside the alphabet (blanks and line breaks included), a
// misplaced or missing "=" (kPadded) or any "=" at all (kUnpadded), a length that no
// encoding has, or a last symbol whose leftover bits are not zero ("YWJ=" for "ab").
std::optional<std::string> decodeBase64(std::string_view text, Base64Padding padding = kPadded);

}  // namespace mossgate::core
