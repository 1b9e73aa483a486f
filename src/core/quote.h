// A text as a TOML basic string, as the generated configuration files write their
// strings: backslash and '"' get a backslash; \b \f \n \r \t for those controls; \uhhhh
// or \Uhhhhhhhh for every other non-printable character, other control characters and
// DEL included; printable characters, non-ASCII too, stay as they are. A byte that is
// not UTF-8 (which no JSON text read by the agent yields, and TOML cannot hold) is
// written \xhh, so the file is refused rather than read as something else.
//
//   std::string quoted = quoteText("C:\\ProgramData");   // "\"C:\\\\ProgramData\""
//   std::string file = "serverAddr = ";
//   appendQuotedText(file, "manage.example");   // the same, added to the end of `file`
#pragma once

#include <string>
#include <string_view>

namespace mossgate::core {

std::string quoteText(std::string_view text);
void appendQuotedText(std::string& out, std::string_view text);

}  // namespace mossgate::core
