// Defaults fixed at build time.
#pragma once

namespace mossgate::client {

inline constexpr const char* kDefaultListen = "127.0.0.1:17789";
// The management endpoint given to the build (MOSSGATE_DEFAULT_SERVER).
extern const char* const kDefaultServer;

}  // namespace mossgate::client
