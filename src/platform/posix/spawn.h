// How the POSIX platform code starts children: vfork and exec from one long-lived
// thread, with only async-signal-safe calls between them. Internal to src/platform/posix.
//
//   std::filesystem::path program = "/usr/bin/frpc";
//   std::vector<std::string> args = {"-c", "frpc.toml"};
//   Spawned s = Spawner::instance().run(
//       [&] { return forkExec(program, args, ChildTie::kDiesWithAgent, ChildIO{}); });
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/unique_fd.h"
#include "platform/process.h"

namespace mossgate::platform::posix {

// "<what>: <strerror(err)>", the wording of the errors of starting and waiting.
inline std::string errnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// PR_SET_PDEATHSIG fires when the thread that forked the child ends, not the process.
// Children are therefore forked by one thread that lives as long as the program.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: its thread must not end
    return *spawner;
  }

  template <typename Fn>
  auto run(Fn fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::packaged_task<R()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !queue_.empty(); });
          job = std::move(queue_.front());
          queue_.pop_front();
        }
        job();
      }
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// The child's standard streams (-1: the null device) and whether it leads a process
// group of its own, so that it can be ended together with whatever it starts.
struct ChildIO {
  int in = -1;
  int out = -1;
  int err = -1;
  bool ownGroup = false;
};

struct Spawned {
  pid_t pid = -1;
  UniqueFd pidfd;
  int error = 0;  // errno of the failed step
  std::string step;
};

// A started child has pid and pidfd set (pidfd -1 with `error` when pidfd_open failed);
// a failed start has pid -1 and the errno of `step`.
Spawned forkExec(const std::filesystem::path& program, const std::vector<std::string>& args,
                 ChildTie tie, const ChildIO& io,
                 ChildEnvironment environment = ChildEnvironment::kInherited);

}  // namespace mossgate::platform::posix
