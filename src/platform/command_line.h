// Windows command lines: the executable and each argument quoted so that the system's
// parser (CommandLineToArgvW, the C runtime) gives every piece back unchanged.
//
//   windowsCommandLine("C:\\Program Files\\Mossgate\\mossgate-client.exe", {"service", ""});
//   // "\"C:\\Program Files\\Mossgate\\mossgate-client.exe\" service \"\""
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mossgate::platform {

// An empty piece becomes "", a piece with a blank or tab is wrapped in double quotes, a
// double quote inside gets a backslash, and the backslashes right before such a quote or
// before the closing quote are doubled; any other piece stands bare.
std::string quoteWindowsArgument(std::string_view piece);

// The quoted pieces separated by one blank each.
std::string windowsCommandLine(std::string_view executable, const std::vector<std::string>& arguments);

}  // namespace mossgate::platform
