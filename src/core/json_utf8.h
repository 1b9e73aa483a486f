// UTF-8 checks shared by the JSON writer and reader.
//
//   std::string_view text = "caf\xc3\xa9";
//   char32_t cp;
//   std::size_t n = utf8SequenceAt(text, 3, cp);   // 0: the byte at 3 starts no valid sequence
//   std::string clean = replaceInvalidUtf8(text);     // each bad byte becomes U+FFFD
//   if (!validUtf8(clean)) return {};
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mossgate::core::json::detail {

// Length of the well-formed UTF-8 sequence starting at text[pos] (1 to 4), or 0 when the
// bytes there are not one: overlong forms, surrogates and values past U+10FFFF included.
std::size_t utf8SequenceAt(std::string_view text, std::size_t pos, char32_t& codePoint);

// The text with every byte that starts no valid sequence replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view text);

}  // namespace mossgate::core::json::detail

namespace mossgate::core {

// Every byte belongs to a well-formed UTF-8 sequence.
bool validUtf8(std::string_view text);

}  // namespace mossgate::core
