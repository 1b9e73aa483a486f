#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace mossgate::core {

const Error errCanceled("context canceled");
const Error errDeadlineExceeded("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 0;
  // The parent holds its children weakly; children keep their parent alive.
  std::shared_ptr<State> parent;
  std::uint64_t parentRegistration = 0;
  // Set while end() runs the callbacks, so an unregistering thread can wait for them.
  bool firing = false;
  std::thread::id firingThread;

  ~State() {
    if (parent) {
      std::lock_guard lock(parent->mu);
      parent->callbacks.erase(parentRegistration);
    }
  }

  void end(const Error& reason) {
    std::map<std::uint64_t, std::function<void()>> toRun;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = reason;
      toRun.swap(callbacks);
      firing = true;
      firingThread = std::this_thread::get_id();
    }
    cv.notify_all();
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

namespace {

// One background thread ends contexts whose deadline has passed, so that
// cancel callbacks fire on deadlines as they do on cancel().
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives until exit, never joined
    return *timer;
  }

  void add(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{when, std::move(state)});
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& other) const { return when > other.when; }
  };

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      lock.unlock();
      state->end(errDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  bool started_ = false;
};

}  // namespace

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const { return child(std::nullopt); }

Context Context::withTimeout(Clock::duration timeout) const {
  return child(Clock::now() + timeout);
}

Context Context::withDeadline(Clock::time_point deadline) const { return child(deadline); }

Context Context::child(std::optional<Clock::time_point> deadline) const {
  auto state = std::make_shared<State>();
  auto inherited = this->deadline();
  if (inherited && (!deadline || *inherited < *deadline)) deadline = inherited;
  state->deadline = deadline;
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
    if (*deadline <= Clock::now()) {
      state->end(errDeadlineExceeded);
    } else {
      DeadlineTimer::instance().add(*deadline, weak);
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

std::optional<Context::Clock::time_point> Context::deadline() const {
  return state_->deadline;
}

bool Context::waitFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return static_cast<bool>(state_->err); });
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
