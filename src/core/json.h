// JSON reading and writing of the records, driven by one field table per record
// (records_json.h). Writing escapes <, >, & as \u003c \u003e \u0026 and U+2028/U+2029.
//
//   std::string body = json::encode(given<Report>());           // compact
//   std::string file = json::encodeIndented(given<Credentials>());   // two blanks per level,
//                                                                    // no final line feed
//   Snapshot s;
//   if (Status st = json::decode(R"({"revision":3})", s); !st.ok()) return st;   // s untouched
//
// Reading: names match in any letter case, unknown members are ignored, null or absent
// leaves the zero value, a wrong type or an out-of-range integer fails the whole read.
// Only the first JSON value of the text is read; whatever follows it is ignored.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/json_fields.h"
#include "core/result.h"

namespace mossgate::core::json {

// An object built from a map of names: members in alphabetical order. Any other
// std::map<std::string, T> reads and writes the same way, with T's JSON form as values.
using Object = std::map<std::string, std::string>;

template <typename T>
std::string encode(const T& value);
template <typename T>
std::string encodeIndented(const T& value);
template <typename T>
Status decode(std::string_view text, T& out);

// A JSON string literal with the escaping rules above (quotes included).
std::string quote(std::string_view text);

}  // namespace mossgate::core::json

#include "core/json_impl.h"
