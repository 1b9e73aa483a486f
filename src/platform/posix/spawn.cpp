#include "platform/posix/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>

#include "core/event_loop.h"

extern char** environ;

namespace mossgate::platform::posix {

// The job blocks the loop only until the child has called exec (vfork suspends the
// calling thread that long), a fraction of a millisecond in a release build.
// After stopSharedEventLoop (the last step of main) nothing runs on the loop any more:
// a child asked for then is started on the calling thread instead of never.
void Spawner::onSpawningThread(std::function<void()> job) {
  boost::asio::io_context& loop = core::sharedEventLoop();
  if (loop.stopped() || loop.get_executor().running_in_this_thread()) {
    job();
    return;
  }
  boost::asio::post(loop, std::move(job));
}

namespace {

// Everything the child needs, prepared before the vfork.
struct ChildPlan {
  char* const* argv;
  char* const* envp;
  ChildTie tie;
  ChildIO io;
  int devnull;
  int report;  // write end of the pipe that carries a failed exec's errno
  pid_t parent;
  sigset_t mask;  // the spawner's own signal mask, put back just before exec
};

// Runs in the child while it still shares the agent's memory and the spawning thread's
// stack, that thread waiting for the exec or the exit: only async-signal-safe calls,
// nothing allocated, nothing locked, and never a return.
[[noreturn]] __attribute__((noinline)) void runChild(const ChildPlan& plan) {
  if (plan.tie == ChildTie::kDiesWithAgent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (plan.io.ownGroup) ::setpgid(0, 0);
  ::dup2(plan.io.in >= 0 ? plan.io.in : plan.devnull, 0);
  ::dup2(plan.io.out >= 0 ? plan.io.out : plan.devnull, 1);
  ::dup2(plan.io.err >= 0 ? plan.io.err : plan.devnull, 2);
  // Descriptors the agent holds (sockets, files) must not leak into the child.
  ::syscall(SYS_close_range, 3, plan.report - 1, 0);
  ::syscall(SYS_close_range, plan.report + 1, ~0U, 0);
  // All signals are blocked here. No handler of the agent may run in this child that
  // shares its memory, so each goes back to the default before the mask opens again
  // (exec would reset them anyway); SIGPIPE too, which the agent may ignore.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    bool handled = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    if (handled || sig == SIGPIPE) {
      struct sigaction byDefault {};
      byDefault.sa_handler = SIG_DFL;
      ::sigaction(sig, &byDefault, nullptr);
    }
  }
  ::sigprocmask(SIG_SETMASK, &plan.mask, nullptr);
  ::execve(plan.argv[0], plan.argv, plan.envp);
  int err = errno;
  ssize_t ignored = ::write(plan.report, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// The vfork alone in a function of its own: nothing of the caller's lives in registers
// across it, and the child never comes back here.
__attribute__((noinline)) pid_t startChild(const ChildPlan& plan) {
  pid_t pid = ::vfork();
  if (pid == 0) runChild(plan);
  return pid;
}

}  // namespace

// vfork, not fork: fork copies the agent's page tables and then takes a copy-on-write
// fault for every page either side touches, which made a start cost several
// milliseconds on a virtual machine; after vfork the spawning thread only waits until
// the child has called exec. (Where a sanitizer makes vfork a fork, all of this holds
// as well.)
Spawned forkExec(const std::filesystem::path& program, const std::vector<std::string>& args,
                 ChildTie tie, const ChildIO& io, ChildEnvironment environment) {
  std::string path = program.string();
  // Read here, on the spawning thread, before the vfork: the child only hands it on.
  std::vector<char*> envp;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (environment == ChildEnvironment::kWithoutProxyVariables &&
        isProxyVariable(text.substr(0, text.find('=')))) {
      continue;
    }
    envp.push_back(*entry);
  }
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto failed = [](int err, std::string step) {
    Spawned out;
    out.error = err;
    out.step = std::move(step);
    return out;
  };
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return failed(errno, "open /dev/null");
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return failed(errno, "pipe");
  UniqueFd reportRead(report[0]), reportWrite(report[1]);
  ChildPlan plan{argv.data(), envp.data(), tie, io, devnull.get(), reportWrite.get(), ::getpid(), {}};

  // Blocked until the child has reset its handlers; the child restores the mask itself.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &plan.mask);
  pid_t pid = startChild(plan);
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);

  // Set from both sides, so that the group exists before anyone signals it.
  if (pid > 0 && io.ownGroup) ::setpgid(pid, pid);
  devnull.reset();
  reportWrite.reset();
  if (pid < 0) return failed(forkErr, "fork");
  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof execErr) {
    ::waitpid(pid, nullptr, 0);
    return failed(execErr, "exec");
  }
  Spawned out;
  out.pid = pid;
  // The child stays a zombie until we wait for it, so its pid cannot be reused here.
  out.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!out.pidfd) out.error = errno;
  return out;
}

}  // namespace mossgate::platform::posix
