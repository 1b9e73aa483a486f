#include "platform/interrupt.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mossgate::platform {

namespace {

// Windows ends the process soon after the handler returns from a close, logoff or
// shutdown event (about 5 s after a close): wait that long at most for the operation to
// finish its shutdown (frpc stopped, files closed).
constexpr auto kCloseGrace = std::chrono::milliseconds(4500);

std::mutex gMutex;
std::condition_variable gReleased;
std::function<void()>* gHandler = nullptr;

bool endsTheProcess(DWORD event) {
  return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

// Runs on a thread the system creates for the console event; returning TRUE swallows
// Ctrl+C and Ctrl+Break. A close of the console cannot be swallowed: the handler waits
// for the capture to be released, so the shutdown can finish first.
BOOL WINAPI onConsoleEvent(DWORD event) {
  bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  if (!interrupt && !endsTheProcess(event)) return FALSE;
  std::unique_lock lock(gMutex);
  if (gHandler == nullptr) return FALSE;
  (*gHandler)();
  if (endsTheProcess(event)) {
    gReleased.wait_for(lock, kCloseGrace, [] { return gHandler == nullptr; });
  }
  return TRUE;
}

}  // namespace

struct InterruptCapture::Impl {
  std::function<void()> handler;
};

InterruptCapture::InterruptCapture(std::function<void()> onInterrupt) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(onInterrupt);
  {
    std::lock_guard lock(gMutex);
    gHandler = &impl_->handler;
  }
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

InterruptCapture::~InterruptCapture() {
  {
    std::lock_guard lock(gMutex);
    gHandler = nullptr;
  }
  gReleased.notify_all();
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

}  // namespace mossgate::platform
