#include "platform/memory.h"

#include <malloc.h>
#include <windows.h>

namespace mossgate::platform {

// The process heap has no arenas to limit.
void limitAllocatorArenas() {}

void returnFreeMemory() {
  _heapmin();
  HeapCompact(GetProcessHeap(), 0);
}

}  // namespace mossgate::platform
