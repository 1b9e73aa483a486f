#include "platform/command_line.h"

namespace mossgate::platform {

std::string quoteWindowsArgument(std::string_view piece) {
  if (piece.empty()) return "\"\"";
  bool wrap = piece.find_first_of(" \t") != std::string_view::npos;
  if (!wrap && piece.find('"') == std::string_view::npos) return std::string(piece);
  std::string out = wrap ? "\"" : "";
  std::size_t backslashes = 0;
  for (char c : piece) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');  // the run doubled, then the quote's own
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled; elsewhere they stand as they are.
  out.append(wrap ? backslashes * 2 : backslashes, '\\');
  if (wrap) out += '"';
  return out;
}

std::string windowsCommandLine(std::string_view executable, const std::vector<std::string>& arguments) {
  std::string line = quoteWindowsArgument(executable);
  for (const std::string& argument : arguments) line += " " + quoteWindowsArgument(argument);
  return line;
}

}  // namespace mossgate::platform
