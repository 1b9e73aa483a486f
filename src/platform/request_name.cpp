#include <cctype>

#include "platform/https_transport.h"

namespace mossgate::platform {

const core::Error errUnreachable{"the management server cannot be reached"};

std::string requestName(const HttpRequest& request) {
  std::string word;
  for (std::size_t i = 0; i < request.method.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(request.method[i]);
    word += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return word + " \"" + request.url + "\"";
}

}  // namespace mossgate::platform
