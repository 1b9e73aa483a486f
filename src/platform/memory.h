// Keeping a long-running process's memory small: the C library's allocator keeps memory
// freed by a burst of work (a report pass over many mappings, many dashboard
// connections) for later, and would otherwise hold it for good.
//
//   platform::limitAllocatorArenas();   // once, before any thread starts
//   platform::returnFreeMemory();       // after each burst of work
#pragma once

namespace mossgate::platform {

// Lets the allocator keep at most two arenas however many threads allocate. The agent's
// threads allocate little at once, and every extra arena keeps freed memory of its own.
void limitAllocatorArenas();

// Gives the free memory the allocator holds back to the system, when it is more than
// a little.
void returnFreeMemory();

}  // namespace mossgate::platform
