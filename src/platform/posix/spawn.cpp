#include "platform/posix/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace mossgate::platform::posix {

// Everything the child needs is prepared before fork: between fork and exec only
// async-signal-safe calls are made.
Spawned forkExec(const std::filesystem::path& program, const std::vector<std::string>& args,
                 ChildTie tie, const ChildIO& io) {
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
    if (io.ownGroup) ::setpgid(0, 0);
    ::dup2(io.in >= 0 ? io.in : devnull, 0);
    ::dup2(io.out >= 0 ? io.out : devnull, 1);
    ::dup2(io.err >= 0 ? io.err : devnull, 2);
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
  // Set from both sides, so that the group exists before anyone signals it.
  if (pid > 0 && io.ownGroup) ::setpgid(pid, pid);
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

}  // namespace mossgate::platform::posix
