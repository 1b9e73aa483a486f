// A file descriptor that closes itself: every descriptor the POSIX platform code opens
// is held in one, so that no early return leaks it.
//
//   UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
//   if (!devnull) return errno;
//   int raw = fd.release();   // the caller closes it from now on
#pragma once

#include <unistd.h>

#include <utility>

namespace mossgate::platform::posix {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd < 0 ? -1 : fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace mossgate::platform::posix
