#include "platform/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/posix/unique_fd.h"

namespace mossgate::platform {

namespace {

// The handler may only do async-signal-safe work: it writes one byte to a pipe
// that the capture's thread reads.
int gWakeFd = -1;

void onSignal(int) {
  // write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  char byte = 'i';
  if (gWakeFd >= 0) {
    ssize_t ignored = ::write(gWakeFd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

struct InterruptCapture::Impl {
  posix::UniqueFd wakeRead, wakeWrite;
  struct sigaction previous {};
  std::thread watcher;
};

InterruptCapture::InterruptCapture(std::function<void()> onInterrupt) : impl_(std::make_unique<Impl>()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // without a pipe the default handling stays
  impl_->wakeRead.reset(fds[0]);
  impl_->wakeWrite.reset(fds[1]);
  gWakeFd = impl_->wakeWrite.get();
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &impl_->previous);
  int readFd = impl_->wakeRead.get();
  impl_->watcher = std::thread([readFd, fn = std::move(onInterrupt)] {
    char byte;
    for (;;) {
      ssize_t n = ::read(readFd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 'q') return;
      fn();
    }
  });
}

// The old handler returns before gWakeFd is cleared, and the join comes before the pipe closes. It
// waits for a running callback, so destroying the capture from inside that callback would not
// work.
InterruptCapture::~InterruptCapture() {
  if (!impl_->wakeRead) return;
  ::sigaction(SIGINT, &impl_->previous, nullptr);
  gWakeFd = -1;
  char quit = 'q';
  ssize_t ignored = ::write(impl_->wakeWrite.get(), &quit, 1);
  (void)ignored;
  if (impl_->watcher.joinable()) impl_->watcher.join();
}

}  // namespace mossgate::platform
