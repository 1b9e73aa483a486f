#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace mossgate::core {

const Error errCanceled("context canceled");
const Error errDeadlineExceeded("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::shared_ptr<Clock> clock;
  std::optional<Clock::time_point> deadline;
  // Cancels the clock's call that ends this context at its deadline.
  std::function<void()> cancelDeadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 0;
  // The parent holds its children weakly; children keep their parent alive.
  std::shared_ptr<State> parent;
  std::uint64_t parentRegistration = 0;
  // Set while end() runs the callbacks, so an unregistering thread can wait for them.
  bool firing = false;
  std::thread::id firingThread;

  ~State() {
    if (cancelDeadline) cancelDeadline();
    if (parent) {
      std::lock_guard lock(parent->mu);
      parent->callbacks.erase(parentRegistration);
    }
  }

  void end(const Error& reason) {
    std::map<std::uint64_t, std::function<void()>> toRun;
    std::function<void()> deadlineCall;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = reason;
      toRun.swap(callbacks);
      deadlineCall.swap(cancelDeadline);
      firing = true;
      firingThread = std::this_thread::get_id();
    }
    cv.notify_all();
    // An ended context needs its deadline no more: the clock forgets it now rather than
    // when it falls due.
    if (deadlineCall) deadlineCall();
    for (auto& [id, fn] : toRun) fn();
    // What the callbacks captured goes too before an unregistering thread may go on:
    // it may hold things that thread is about to free.
    toRun.clear();
    {
      std::lock_guard lock(mu);
      firing = false;
    }
    cv.notify_all();
  }

  // Removes a callback; when it has already been taken to run on another thread,
  // waits until it has finished and been destroyed, so that what it touches may be
  // freed afterwards.
  void unregister(std::uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    if (firing && firingThread != std::this_thread::get_id()) {
      cv.wait(lock, [&] { return !firing; });
    }
  }
};

Context Context::background(std::shared_ptr<Clock> clock) {
  auto state = std::make_shared<State>();
  state->clock = std::move(clock);
  return Context(std::move(state));
}

Context Context::withCancel() const { return child(std::nullopt, Clock::Wake::kDeadline); }

Context Context::withTimeout(Clock::duration timeout) const {
  return child(now() + timeout, Clock::Wake::kDeadline);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  return child(deadline, Clock::Wake::kDeadline);
}

Context Context::child(std::optional<Clock::time_point> deadline, Clock::Wake wake) const {
  auto state = std::make_shared<State>();
  auto inherited = this->deadline();
  if (inherited && (!deadline || *inherited < *deadline)) deadline = inherited;
  state->deadline = deadline;
  state->clock = state_->clock;
  state->parent = state_;

  std::weak_ptr<State> weak = state;
  Error parentErr;
  {
    std::lock_guard lock(state_->mu);
    if (state_->err) {
      parentErr = state_->err;
    } else {
      state->parentRegistration = state_->nextId++;
      state_->callbacks.emplace(state->parentRegistration, [weak, parent = state_.get()] {
        // Called with the parent's reason already set.
        if (auto s = weak.lock()) s->end(parent->err);
      });
    }
  }
  if (parentErr) {
    state->end(parentErr);
  } else if (deadline) {
    if (*deadline <= state->clock->now()) {
      state->end(errDeadlineExceeded);
    } else {
      auto cancel = state->clock->schedule(
          *deadline,
          [weak] {
            if (auto s = weak.lock()) s->end(errDeadlineExceeded);
          },
          wake);
      std::unique_lock lock(state->mu);
      if (state->err) {
        // Ended meanwhile (the parent was cancelled): the call is not needed.
        lock.unlock();
        cancel();
      } else {
        state->cancelDeadline = std::move(cancel);
      }
    }
  }
  return Context(std::move(state));
}

void Context::cancel() const { state_->end(errCanceled); }

bool Context::done() const { return static_cast<bool>(err()); }

Error Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

Context::Clock::time_point Context::now() const { return state_->clock->now(); }

const std::shared_ptr<Clock>& Context::clock() const { return state_->clock; }

bool Context::waitFor(Clock::duration d) const {
  // The pause is a child that ends at its own deadline or with this context, so the
  // clock alone decides when it is over.
  Context paused = child(now() + d, Clock::Wake::kSleeper);
  paused.wait();
  return done();
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      auto id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      std::weak_ptr<State> weak = state_;
      reg.unregister_ = [weak, id] {
        if (auto s = weak.lock()) s->unregister(id);
      };
      return reg;
    }
  }
  fn();
  return reg;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    unregister_ = std::move(other.unregister_);
    other.unregister_ = nullptr;
  }
  return *this;
}

Context::Registration::~Registration() { release(); }

void Context::Registration::release() {
  if (unregister_) {
    unregister_();
    unregister_ = nullptr;
  }
}

bool pause(const Context& ctx, Context::Clock::duration d) { return !ctx.waitFor(d); }

}  // namespace mossgate::core
