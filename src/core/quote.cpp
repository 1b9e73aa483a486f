#include "core/quote.h"

#include <cstdint>
#include <cstdio>

#include "core/json_utf8.h"

namespace mossgate::core {

namespace {

// Characters outside ASCII that are not shown as they are: separators other than the
// ASCII space, format and control characters, private use and non-characters.
bool printable(std::uint32_t c) {
  if (c < 0x20 || c == 0x7f) return false;
  if (c < 0x7f) return true;
  struct Range {
    std::uint32_t first, last;
  };
  static constexpr Range kHidden[] = {
      {0x80, 0xa0},        {0xad, 0xad},     {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},
      {0x70f, 0x70f},      {0x1680, 0x1680}, {0x180e, 0x180e},   {0x2000, 0x200f},   {0x2028, 0x202f},
      {0x205f, 0x2064},    {0x2066, 0x206f}, {0x3000, 0x3000},   {0xd800, 0xf8ff},   {0xfeff, 0xfeff},
      {0xfff9, 0xfffb},    {0xfffe, 0xffff}, {0x110bd, 0x110bd}, {0x1d173, 0x1d17a}, {0xe0001, 0xe007f},
      {0xf0000, 0x10ffff},
  };
  for (const Range& r : kHidden) {
    if (c >= r.first && c <= r.last) return false;
  }
  return (c & 0xfffe) != 0xfffe;  // U+nFFFE and U+nFFFF are non-characters
}

void appendHex(std::string& out, const char* format, std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

// Printable ASCII other than the two characters that need a backslash.
bool plainAscii(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

}  // namespace

void appendQuotedText(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain runs, nearly all of an address, a path or a token, go in at once.
    std::size_t plain = i;
    while (plain < text.size() && plainAscii(text[plain])) ++plain;
    out.append(text.substr(i, plain - i));
    i = plain;
    if (i == text.size()) break;

    char32_t codePoint = 0;
    std::size_t length = json::detail::utf8SequenceAt(text, i, codePoint);
    auto c = static_cast<std::uint32_t>(codePoint);
    if (length == 0) {
      appendHex(out, "\\x%02x", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (printable(c)) {
          out.append(text.substr(i, length));
        } else if (c < 0x10000) {
          // Other control characters too: TOML knows no \a, \v or \x escape.
          appendHex(out, "\\u%04x", c);
        } else {
          appendHex(out, "\\U%08x", c);
        }
    }
    i += length;
  }
  out += '"';
}

std::string quoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuotedText(out, text);
  return out;
}

}  // namespace mossgate::core
