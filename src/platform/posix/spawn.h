// How the POSIX platform code starts children: vfork and exec on the thread of the
// process's long-lived event loop, with only async-signal-safe calls between them.
// Internal to src/platform/posix.
//
//   std::filesystem::path program = "/usr/bin/frpc";
//   std::vector<std::string> args = {"-c", "frpc.toml"};
//   Spawned s = Spawner::instance().run(
//       [&] { return forkExec(program, args, ChildTie::kDiesWithAgent, ChildIO{}); });
#pragma once

#include <sys/types.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/posix/unique_fd.h"
#include "platform/process.h"

namespace mossgate::platform::posix {

// "<what>: <strerror(err)>", the wording of the errors of starting and waiting.
inline std::string errnoText(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// PR_SET_PDEATHSIG fires when the thread that forked the child ends, not the process.
// Children are therefore forked by the shared event loop's thread, which lasts until the
// end of main, rather than by a thread of their own that would sit idle beside it.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner spawner;
    return spawner;
  }

  // Runs fn on the loop's thread (at once when called there) and gives its result.
  template <typename Fn>
  auto run(Fn fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::packaged_task<R()> task(std::move(fn));
    auto result = task.get_future();
    onSpawningThread([&task] { task(); });
    return result.get();
  }

 private:
  void onSpawningThread(std::function<void()> job);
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
