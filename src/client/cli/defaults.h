// Defaults fixed at build time.
#pragma once

#include "client/api/default_server.h"

namespace mossgate::client {

inline constexpr const char* kDefaultListen = "127.0.0.1:17789";

}  // namespace mossgate::client
