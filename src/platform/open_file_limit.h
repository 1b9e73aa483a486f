// Raising the number of descriptors this process may hold open, for servers and
// tests that keep thousands of connections.
//
//   #include "core/log.h"
//   Result<std::uint64_t> limit = raiseOpenFileLimit(5000);   // the limit now in force
//   if (limit.ok() && *limit < 5000) logLine("the hard limit is lower");
#pragma once

#include <cstdint>

#include "core/result.h"

namespace mossgate::platform {

// Raises the soft limit to `wanted`, or to the hard limit when that is lower; never
// lowers it. Returns the soft limit in force afterwards. Windows has no such limit
// on sockets, so there it only reports `wanted`.
core::Result<std::uint64_t> raiseOpenFileLimit(std::uint64_t wanted);

}  // namespace mossgate::platform
