// A text as a double-quoted literal with escapes, as the generated configuration files
// write their strings:
//   backslash and '"' get a backslash; \a \b \f \n \r \t \v for those controls, \xhh for
//   other control bytes and for bytes that are not valid UTF-8; \uhhhh or \Uhhhhhhhh for
//   other non-printable characters; printable characters, non-ASCII too, stay as they are.
//
//   quoteText("C:\\ProgramData")   // "\"C:\\\\ProgramData\""
#pragma once

#include <string>
#include <string_view>

namespace mossgate::core {

std::string quoteText(std::string_view text);

}  // namespace mossgate::core
