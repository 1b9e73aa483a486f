#include "platform/interrupt.h"

#include <windows.h>

#include <mutex>

namespace mossgate::platform {

namespace {

std::mutex gMutex;
std::function<void()>* gHandler = nullptr;

// Runs on a thread the system creates for the console event; returning TRUE swallows it.
BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard lock(gMutex);
  if (gHandler == nullptr) return FALSE;
  (*gHandler)();
  return TRUE;
}

}  // namespace

struct InterruptCapture::Impl {
  std::function<void()> handler;
};

InterruptCapture::InterruptCapture(std::function<void()> onInterrupt)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(onInterrupt);
  {
    std::lock_guard lock(gMutex);
    gHandler = &impl_->handler;
  }
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

InterruptCapture::~InterruptCapture() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard lock(gMutex);
  gHandler = nullptr;
}

}  // namespace mossgate::platform
