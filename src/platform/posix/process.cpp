#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

namespace mossgate::platform {

namespace {

std::string errnoText(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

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

struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;
  int error = 0;  // errno of the failed step
  std::string step;
};

// Everything the child needs is prepared before fork: between fork and exec only
// async-signal-safe calls are made.
Spawned forkExec(const std::filesystem::path& program, const std::vector<std::string>& args,
                 ChildTie tie) {
  Spawned out;
  std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return {-1, -1, errno, "open /dev/null"};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(devnull);
    return {-1, -1, err, "pipe"};
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (tie == ChildTie::kDiesWithAgent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent may have died before prctl took effect.
      if (::getppid() != parent) ::_exit(127);
    }
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // Descriptors the agent holds (sockets, files) must not leak into the child.
    ::syscall(SYS_close_range, 3, report[1] - 1, 0);
    ::syscall(SYS_close_range, report[1] + 1, ~0U, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), environ);
    int err = errno;
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  int forkErr = errno;
  ::close(devnull);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return {-1, -1, forkErr, "fork"};
  }
  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == sizeof execErr) {
    ::waitpid(pid, nullptr, 0);
    return {-1, -1, execErr, "exec"};
  }
  out.pid = pid;
  // The child stays a zombie until we wait for it, so its pid cannot be reused here.
  out.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (out.pidfd < 0) out.error = errno;
  return out;
}

class PosixChild final : public Child {
 public:
  PosixChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~PosixChild() override {
    terminate();
    static_cast<void>(wait());
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  long id() const override { return pid_; }

  core::Status wait() override {
    std::lock_guard lock(waitMu_);
    if (outcome_) return *outcome_;
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    {
      std::lock_guard state(stateMu_);
      reaped_ = true;
    }
    if (rc != 0) {
      outcome_ = core::Status(core::Error(errnoText("wait", errno)));
    } else if (info.si_code == CLD_EXITED) {
      outcome_ = info.si_status == 0
                     ? core::Status()
                     : core::Status(core::Error("exit status " + std::to_string(info.si_status)));
    } else {
      const char* name = info.si_status == SIGKILL ? "killed" : ::strsignal(info.si_status);
      outcome_ = core::Status(core::Error(std::string("signal: ") + name));
    }
    return *outcome_;
  }

  void terminate() override {
    std::lock_guard state(stateMu_);
    // Through the pidfd: once reaped, the signal cannot reach a process that reused the pid.
    if (!reaped_) ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  }

  void releaseTie() override {}

 private:
  pid_t pid_;
  int pidfd_;
  std::mutex waitMu_;
  std::mutex stateMu_;
  bool reaped_ = false;
  std::optional<core::Status> outcome_;
};

}  // namespace

core::Result<std::shared_ptr<Child>> startHidden(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 ChildTie tie) {
  Spawned s = Spawner::instance().run([&] { return forkExec(program, args, tie); });
  if (s.pid < 0) return core::Error(errnoText(s.step + " " + program.string(), s.error));
  if (s.pidfd < 0) {
    // Without a pidfd the child cannot be watched safely: end it at once.
    ::kill(s.pid, SIGKILL);
    ::waitpid(s.pid, nullptr, 0);
    return core::Error(errnoText("pidfd_open", s.error));
  }
  return std::shared_ptr<Child>(std::make_shared<PosixChild>(s.pid, s.pidfd));
}

}  // namespace mossgate::platform
