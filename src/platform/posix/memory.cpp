#include "platform/memory.h"

#include <malloc.h>

#include <cstddef>

namespace mossgate::platform {

namespace {

constexpr int kArenas = 2;

// Free memory the allocator may keep for the next burst. Below this, giving it back
// would cost more (the pages are faulted in again by the next pass) than it saves.
constexpr std::size_t kKeptFreeBytes = 1024 * 1024;

}  // namespace

void limitAllocatorArenas() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, kArenas);
#endif
}

void returnFreeMemory() {
#ifdef __GLIBC__
  if (mallinfo2().fordblks > kKeptFreeBytes) malloc_trim(0);
#endif
}

}  // namespace mossgate::platform
