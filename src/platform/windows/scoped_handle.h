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

// CloseHandle. INVALID_HANDLE_VALUE (what CreateFile gives on failure) is held as none.
struct KernelHandleTraits {
  using Value = HANDLE;
  static HANDLE none() { return nullptr; }
  static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { CloseHandle(h); }
};
using ScopedHandle = core::UniqueHandle<KernelHandleTraits>;

// OpenSCManagerW, OpenServiceW, CreateServiceW.
struct ServiceHandleTraits {
  using Value = SC_HANDLE;
  static SC_HANDLE none() { return nullptr; }
  static bool valid(SC_HANDLE h) { return h != nullptr; }
  static void close(SC_HANDLE h) { CloseServiceHandle(h); }
};
using ScopedServiceHandle = core::UniqueHandle<ServiceHandleTraits>;

// WinHttpOpen, WinHttpConnect, WinHttpOpenRequest.
struct InternetHandleTraits {
  using Value = HINTERNET;
  static HINTERNET none() { return nullptr; }
  static bool valid(HINTERNET h) { return h != nullptr; }
  static void close(HINTERNET h) { WinHttpCloseHandle(h); }
};
using ScopedInternetHandle = core::UniqueHandle<InternetHandleTraits>;

// FindFirstFileW, which gives INVALID_HANDLE_VALUE on failure.
struct FindHandleTraits {
  using Value = HANDLE;
  static HANDLE none() { return INVALID_HANDLE_VALUE; }
  static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { FindClose(h); }
};
using ScopedFindHandle = core::UniqueHandle<FindHandleTraits>;

// What the system allocated for the caller with LocalAlloc (security descriptors, SID
// texts, messages), freed with LocalFree.
struct LocalMemoryTraits {
  using Value = HLOCAL;
  static HLOCAL none() { return nullptr; }
  static bool valid(HLOCAL p) { return p != nullptr; }
  static void close(HLOCAL p) { LocalFree(p); }
};
using ScopedLocalMemory = core::UniqueHandle<LocalMemoryTraits>;

}  // namespace mossgate::platform::windows
