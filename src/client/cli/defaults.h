// Defaults fixed at build time.
//
//   #include "client/options.h"
//   Options options;
//   options.data = defaultDataDirectory();   // %ProgramData%\\Mossgate
//   options.listen = kDefaultListen;
#pragma once

#include <string>

#include "client/api/default_server.h"

namespace mossgate::client {

inline constexpr const char* kDefaultListen = "127.0.0.1:17789";

// -data: "Mossgate" inside the ProgramData folder, or the relative "Mossgate" without it.
std::string defaultDataDirectory();

}  // namespace mossgate::client
