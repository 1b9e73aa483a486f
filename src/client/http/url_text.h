// Percent-decoding and query reading for request targets.
//
//   percentDecode("/sta%74us");                       // "/status"
//   percentDecode("a+b%21", kPlusIsSpace);            // "a b!"
//   firstQueryValue("range=7d&range=30d", "range");   // "7d"
//   firstQueryValue("x=1", "range");                  // std::nullopt: absent
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mossgate::client {

enum PlusHandling { kPlusIsPlus, kPlusIsSpace };

// The decoded text; nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text, PlusHandling plus = kPlusIsPlus);

// The value of the first "name=value" pair of a form-encoded query whose decoded
// name is `name` ("+" is a blank, %XX escapes decoded). Pairs that do not decode
// are skipped, as are empty ones; a name without "=" has the empty value.
std::optional<std::string> firstQueryValue(std::string_view query, std::string_view name);

}  // namespace mossgate::client
