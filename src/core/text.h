// Small text helpers shared across the program.
//
//   trimSpace("  ABC-123 \r\n");  // "ABC-123"
#pragma once

#include <string_view>

namespace mossgate::core {

// The text without blanks, tabs, line breaks, vertical tabs and form feeds at both ends.
std::string_view trimSpace(std::string_view text);

}  // namespace mossgate::core
