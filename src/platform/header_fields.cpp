#include "platform/header_fields.h"

#include <string_view>

namespace mossgate::platform {

namespace {

bool breaksTheLine(std::string_view text) {
  // The explicit length keeps the NUL in the searched set; a plain literal would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The name as it can be shown in one line of an error.
std::string printable(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

}  // namespace

core::Status checkHeaderFields(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty()) return core::Error("a header field has no name");
    if (breaksTheLine(name) || breaksTheLine(value)) {
      return core::Error("the header field \"" + printable(name) + "\" holds a line break");
    }
  }
  return {};
}

}  // namespace mossgate::platform
