// A kernel object handle that closes itself: every handle the Windows platform code
// opens is held in one, so that no early return leaks it.
//
//   ScopedHandle job(CreateJobObjectW(nullptr, nullptr));
//   if (!job) return error;
//   CreatePipe(read.out(), write.out(), &inherit, 0);
//   HANDLE raw = file.release();   // the caller closes it from now on
#pragma once

#include <windows.h>

#include <utility>

namespace mossgate::platform::windows {

class ScopedHandle {
 public:
  ScopedHandle() = default;
  // INVALID_HANDLE_VALUE (what CreateFile gives on failure) is held as no handle.
  explicit ScopedHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~ScopedHandle() { reset(); }
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // For the functions that hand a new handle back through a pointer; closes the one held.
  HANDLE* out() {
    reset();
    return &handle_;
  }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (handle == INVALID_HANDLE_VALUE) handle = nullptr;
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace mossgate::platform::windows
