/*
 * Judges UTF-8 one sequence at a time. utf8SequenceAt does all the decoding and checking; the
 * other two functions walk a text with it and step on by the length it returns. They differ on a
 * 0: replaceInvalidUtf8 swaps that one byte for U+FFFD and carries on, while validUtf8 stops with
 * false.
 */
#include "core/json_utf8.h"

namespace mossgate::core::json::detail {

namespace {
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }
}  // namespace

// pos must be below text.size(), because the lead byte is read unchecked. After a return of 0,
// codePoint may hold a partial value or be untouched.
std::size_t utf8SequenceAt(std::string_view text, std::size_t pos, char32_t& codePoint) {
  auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    minimum = 0x80;
    codePoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    minimum = 0x800;
    codePoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    minimum = 0x10000;
    codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - pos < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    auto byte = static_cast<unsigned char>(text[pos + i]);
    if (!isContinuation(byte)) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    codePoint = (codePoint << 6) | (byte & 0x3F);
  }
  // C0 80 decodes to 0, below the two-byte minimum of 0x80, so it is refused as overlong.
  if (codePoint < minimum || codePoint > 0x10FFFF) return 0;
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
  return length;
}

std::string replaceInvalidUtf8(std::string_view text) {
  // Valid runs are copied whole; a text without a bad byte (nearly every one) is one copy.
  std::string out;
  std::size_t copied = 0;  // text before this position is in `out` already
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t codePoint;
    std::size_t length = utf8SequenceAt(text, pos, codePoint);
    if (length != 0) {
      pos += length;
      continue;
    }
    if (copied == 0) out.reserve(text.size() + kReplacementCharacter.size());
    out.append(text.substr(copied, pos - copied));
    out += kReplacementCharacter;
    // Only the bad byte is skipped, so what follows survives: E2 41 becomes U+FFFD and "A". From
    // here on copied is at least 1, which is why 0 can mean "nothing replaced yet".
    copied = ++pos;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace mossgate::core::json::detail

namespace mossgate::core {

bool validUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t codePoint = 0;
    std::size_t n = json::detail::utf8SequenceAt(text, pos, codePoint);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

}  // namespace mossgate::core
