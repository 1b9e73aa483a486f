// Capturing the console interrupt (Ctrl+C; on Windows also Ctrl+Break and the console's
// close, logoff and shutdown, where the capture holds the close back until it is released
// or about 4.5 s have passed) for the foreground modes.
//
//   #include "core/context.h"
//   Context ctx = Context::background().withCancel();
//   InterruptCapture capture([ctx] { ctx.cancel(); });   // every interrupt calls it
//   ctx.waitFor(1h);                                      // later interrupts are swallowed
//   // the default handling returns when `capture` is destroyed
#pragma once

#include <functional>
#include <memory>

namespace mossgate::platform {

class InterruptCapture {
 public:
  // `onInterrupt` runs on a thread of the capture's own, once per interrupt.
  explicit InterruptCapture(std::function<void()> onInterrupt);
  ~InterruptCapture();
  InterruptCapture(const InterruptCapture&) = delete;
  InterruptCapture& operator=(const InterruptCapture&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mossgate::platform
