#include "platform/memory.h"

#include <malloc.h>

namespace mossgate::platform {

namespace {
constexpr int kArenas = 2;
}  // namespace

void limitAllocatorArenas() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, kArenas);
#endif
}

void returnFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace mossgate::platform
