// Context: cancellation plus an optional deadline, handed to every blocking call.
//
//   #include "core/log.h"
//   Context ctx = Context::background().withCancel();
//   Context child = ctx.withTimeout(std::chrono::seconds(4));   // ends with ctx too
//   auto reg = child.onCancel([&] { logLine("wake the blocked call"); });   // unregistered
//                                                                           // when reg dies
//   if (child.waitFor(std::chrono::seconds(1))) return child.err();
//   ctx.cancel();   // ends ctx and child; err() is errCanceled
//
// Copies of a Context share one state, so any copy may cancel it. Deadlines, waits and
// pauses read the clock the background context was made with (the steady clock unless a
// test hands it a ManualClock); children keep their parent's clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/error.h"

namespace mossgate::core {

extern const Error errCanceled;          // "context canceled"
extern const Error errDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = core::Clock;

  // A context that never ends unless cancelled.
  static Context background(std::shared_ptr<Clock> clock = steadyClock());

  Context withCancel() const;
  Context withTimeout(Clock::duration timeout) const;
  Context withDeadline(Clock::time_point deadline) const;

  // Ends this context and all its children with errCanceled (no effect once ended).
  void cancel() const;

  bool done() const;
  // errCanceled, errDeadlineExceeded, or no error while the context runs.
  Error err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;
  // The time on this context's clock; deadlines are points on it.
  Clock::time_point now() const;
  const std::shared_ptr<Clock>& clock() const;

  // Waits until the context ends or `d` passes; true when the context ended.
  bool waitFor(Clock::duration d) const;
  void wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, if it already has).
  // The callback stays registered while the returned object lives.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void release();

   private:
    friend class Context;
    std::function<void()> unregister_;
  };
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Context child(std::optional<Clock::time_point> deadline, Clock::Wake wake) const;
  std::shared_ptr<State> state_;
};

// Sleeps for `d` unless the context ends first; true when the whole pause elapsed.
bool pause(const Context& ctx, Context::Clock::duration d);

}  // namespace mossgate::core
