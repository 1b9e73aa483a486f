// An owned handle of the operating system that closes itself when it goes: the one
// template behind every scoped handle of the platform code (file descriptors on POSIX;
// kernel, service, WinHTTP, find handles and LocalAlloc'd memory on Windows), so that no
// early return leaks one. A traits type says what "none" is and how one is closed.
//
//   struct FdTraits {
//     using Value = int;
//     static int none() { return -1; }
//     static bool valid(int fd) { return fd >= 0; }
//     static void close(int) {}
//   };
//   UniqueHandle<FdTraits> fd(3);
//   if (!fd) return fd.get();
//   int raw = fd.release();   // the caller closes it from now on
//   fd.reset(raw);            // owned again, closed when fd goes
#pragma once

#include <utility>

namespace mossgate::core {

template <typename Traits>
class UniqueHandle {
 public:
  using Value = typename Traits::Value;

  UniqueHandle() = default;
  // Whatever the traits do not count as valid (-1, INVALID_HANDLE_VALUE) is held as none.
  explicit UniqueHandle(Value value) : value_(Traits::valid(value) ? value : Traits::none()) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  Value get() const { return value_; }
  explicit operator bool() const { return Traits::valid(value_); }
  // For the functions that hand a new handle back through a pointer; closes the one held.
  Value* out() {
    reset();
    return &value_;
  }
  Value release() { return std::exchange(value_, Traits::none()); }
  void reset(Value value = Traits::none()) {
    if (Traits::valid(value_)) Traits::close(value_);
    value_ = Traits::valid(value) ? value : Traits::none();
  }

 private:
  Value value_ = Traits::none();
};

}  // namespace mossgate::core
