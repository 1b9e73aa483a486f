// A file descriptor that closes itself: every descriptor the POSIX platform code opens
// is held in one, so that no early return leaks it.
//
//   #include <fcntl.h>
//   UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
//   if (!devnull) return errno;
//   int raw = devnull.release();   // the caller closes it from now on
#pragma once

#include <unistd.h>

#include "core/unique_handle.h"

namespace mossgate::platform::posix {

struct FdTraits {
  using Value = int;
  static int none() { return -1; }
  static bool valid(int fd) { return fd >= 0; }
  static void close(int fd) { ::close(fd); }
};

using UniqueFd = core::UniqueHandle<FdTraits>;

}  // namespace mossgate::platform::posix
