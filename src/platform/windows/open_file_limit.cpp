#include "platform/open_file_limit.h"

namespace mossgate::platform {

// Winsock sockets are not counted against any per-process descriptor limit.
core::Result<std::uint64_t> raiseOpenFileLimit(std::uint64_t wanted) { return wanted; }

}  // namespace mossgate::platform
