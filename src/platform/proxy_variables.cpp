#include <algorithm>
#include <array>
#include <cctype>

#include "platform/process.h"

namespace mossgate::platform {

bool isProxyVariable(std::string_view name) {
  constexpr std::array<std::string_view, 4> kNames = {"http_proxy", "https_proxy", "no_proxy",
                                                      "all_proxy"};
  return std::any_of(kNames.begin(), kNames.end(), [&](std::string_view known) {
    return known.size() == name.size() &&
           std::equal(known.begin(), known.end(), name.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  });
}

}  // namespace mossgate::platform
