// The handles that the Windows platform code opens, each held in one that closes itself,
// so that no early return leaks it: kernel objects, service control handles, WinHTTP
// handles, find handles and memory the system allocated with LocalAlloc.
//
//   ScopedHandle job(CreateJobObjectW(nullptr, nullptr));
//   if (!job) return GetLastError();
//   ScopedHandle read, write;
//   CreatePipe(read.out(), write.out(), nullptr, 0);
//   HANDLE raw = write.release();   // the caller closes it from now on
//   ScopedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
#pragma once

#include <windows.h>
#include <winhttp.h>

#include "core/unique_handle.h"

namespace mossgate::platform::windows {

// A handle of type T, closed with `Close`. Neither nullptr nor INVALID_HANDLE_VALUE (what
// CreateFile and FindFirstFile give on failure) is a handle: both are held as none.
template <typename T, auto Close>
struct HandleTraits {
  using Value = T;
  static T none() { return nullptr; }
  static bool valid(T h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(T h) { Close(h); }
};

using ScopedHandle = core::UniqueHandle<HandleTraits<HANDLE, &CloseHandle>>;
// OpenSCManagerW, OpenServiceW, CreateServiceW.
using ScopedServiceHandle = core::UniqueHandle<HandleTraits<SC_HANDLE, &CloseServiceHandle>>;
// WinHttpOpen, WinHttpConnect, WinHttpOpenRequest.
using ScopedInternetHandle = core::UniqueHandle<HandleTraits<HINTERNET, &WinHttpCloseHandle>>;
// FindFirstFileW and FindFirstFileExW.
using ScopedFindHandle = core::UniqueHandle<HandleTraits<HANDLE, &FindClose>>;
// What the system allocated for the caller with LocalAlloc (security descriptors, SID
// texts, messages), freed with LocalFree.
using ScopedLocalMemory = core::UniqueHandle<HandleTraits<HLOCAL, &LocalFree>>;

}  // namespace mossgate::platform::windows
