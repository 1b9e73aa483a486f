/*
 * Raises this process's soft limit on open files towards a wanted number, and never lowers it.
 */
#include "platform/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace mossgate::platform {

// Returns the soft limit in force afterwards, which may be below wanted: with soft 1024, hard 4096
// and wanted 65536 it sets and returns 4096.
core::Result<std::uint64_t> raiseOpenFileLimit(std::uint64_t wanted) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return core::Error(std::string("getrlimit: ") + std::strerror(errno));
  }
  rlim_t target = static_cast<rlim_t>(wanted);
  if (limit.rlim_max != RLIM_INFINITY && target > limit.rlim_max) target = limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && target > limit.rlim_cur) {
    limit.rlim_cur = target;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return core::Error(std::string("setrlimit: ") + std::strerror(errno));
    }
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace mossgate::platform
