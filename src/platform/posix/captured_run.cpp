#include "platform/captured_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/posix/spawn.h"
#include "platform/posix/unique_fd.h"
#include "platform/process.h"

namespace mossgate::platform {

namespace {

using Clock = std::chrono::steady_clock;

using posix::errnoText;
using posix::UniqueFd;

// Writes what the pipe takes now. A reader that has gone away must not end the agent
// with SIGPIPE: the signal is blocked for this thread and taken back if it came.
bool writeSome(int fd, std::string_view& pending) {
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  ssize_t n = ::write(fd, pending.data(), pending.size());
  // Saved at once, because the signal calls below may change errno.
  int err = errno;
  if (n < 0 && err == EPIPE) {
    // A zero timeout takes a pending SIGPIPE without waiting; left pending, it would be delivered
    // when the old mask returns.
    timespec none{};
    sigtimedwait(&pipeSignal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (n >= 0) {
    pending.remove_prefix(static_cast<std::size_t>(n));
    return true;
  }
  // A full pipe or an interrupted call is tried again at the next poll; false makes the caller
  // close the input, and the run goes on.
  return err == EAGAIN || err == EINTR;
}

std::string exitText(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return exitStatusError(info.si_status).message();
  const char* name = info.si_status == SIGKILL ? "killed" : ::strsignal(info.si_status);
  return std::string("signal: ") + name;
}

}  // namespace

core::Result<CapturedRun> runCaptured(const core::Context& ctx, const std::filesystem::path& program,
                                      const std::vector<std::string>& args,
                                      const CaptureOptions& options) {
  if (ctx.done()) {
    CapturedRun never;
    never.ended = ctx.err();
    return never;
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return core::Error(errnoText("pipe", errno));
  UniqueFd inRead(in[0]), inWrite(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return core::Error(errnoText("pipe", errno));
  UniqueFd outRead(out[0]), outWrite(out[1]);

  posix::ChildIO io{inRead.get(), outWrite.get(), options.withErrors ? outWrite.get() : -1, true};
  posix::Spawned s = posix::Spawner::instance().run(
      [&] { return posix::forkExec(program, args, ChildTie::kDiesWithAgent, io); });
  if (s.pid < 0) return core::Error(errnoText(s.step + " " + program.string(), s.error));
  UniqueFd pidfd = std::move(s.pidfd);
  inRead.reset();
  outWrite.reset();
  const pid_t group = s.pid;
  // The whole group; the group id stays reserved while its leader is unreaped.
  auto killGroup = [group] { ::kill(-group, SIGKILL); };
  if (pidfd.get() < 0) {
    killGroup();
    ::waitpid(group, nullptr, 0);
    return core::Error(errnoText("pidfd_open", s.error));
  }

  ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
  std::string_view pending = options.input;
  if (pending.empty()) inWrite.reset();

  CapturedRun run;
  std::optional<Clock::time_point> endedAt;
  siginfo_t info{};
  bool cancelled = false;
  {
    auto stop = ctx.onCancel(killGroup);
    for (;;) {
      pollfd fds[3] = {
          {outRead.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}, {inWrite.get(), POLLOUT, 0}};
      int timeout = 100;
      if (endedAt) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *endedAt + kCapturedOutputGrace - Clock::now());
        if (left.count() <= 0 || outRead.get() < 0) break;
        timeout = static_cast<int>(left.count());
      }
      int ready = ::poll(fds, 3, timeout);
      if (ready < 0 && errno != EINTR) break;
      if (fds[2].revents != 0) {
        if (!writeSome(inWrite.get(), pending) || pending.empty()) inWrite.reset();
      }
      if (fds[0].revents != 0) {
        char buffer[16384];
        ssize_t n = ::read(outRead.get(), buffer, sizeof buffer);
        if (n > 0) {
          run.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          outRead.reset();  // every writer has gone
        }
      }
      if (!endedAt && fds[1].revents != 0) {
        int rc;
        do {
          rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return core::Error(errnoText("wait", errno));
        // What the program started ends with it, as a job object's processes do.
        killGroup();
        inWrite.reset();
        endedAt = Clock::now();
        cancelled = ctx.done();
      }
      if (endedAt && outRead.get() < 0) break;
    }
  }
  if (info.si_code == CLD_EXITED) run.exitCode = info.si_status;
  if (cancelled) {
    run.ended = ctx.err();
  } else if (info.si_code == CLD_EXITED && info.si_status == 0) {
    run.ended = {};
  } else {
    run.ended = core::Error(exitText(info));
  }
  return run;
}

}  // namespace mossgate::platform
