#include "platform/process.h"

#include "platform/posix/spawn.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <signal.h>
#include <sys/pidfd.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace mossgate::platform {

namespace {

using posix::ChildIO;
using posix::errnoText;
using posix::forkExec;
using posix::Spawned;
using posix::Spawner;
using posix::UniqueFd;

class PosixChild final : public Child {
 public:
  PosixChild(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  // Dropping the last reference kills a child that still runs, then reaps it so that no zombie
  // stays behind.
  ~PosixChild() override {
    terminate();
    static_cast<void>(wait());
  }

  long id() const override { return pid_; }

  core::Status wait() override {
    std::lock_guard lock(waitMu_);
    if (outcome_) return *outcome_;
    siginfo_t info{};
    int rc;
    for (;;) {
      rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED);
      if (rc == 0 || (errno != EINTR && errno != EAGAIN)) break;
      if (errno == EAGAIN) {
        // onExit's watch shares this pidfd's file status and the loop makes it
        // non-blocking: waitid then fails at once while the child still runs.
        pollfd ended{pidfd_.get(), POLLIN, 0};
        ::poll(&ended, 1, -1);
      }
    }
    {
      std::lock_guard state(stateMu_);
      reaped_ = true;
    }
    if (rc != 0) {
      outcome_ = core::Status(core::Error(errnoText("wait", errno)));
    } else if (info.si_code == CLD_EXITED) {
      outcome_ = info.si_status == 0 ? core::Status() : core::Status(exitStatusError(info.si_status));
    } else {
      const char* name = info.si_status == SIGKILL ? "killed" : ::strsignal(info.si_status);
      outcome_ = core::Status(core::Error(std::string("signal: ") + name));
    }
    return *outcome_;
  }

  void onExit(boost::asio::io_context& loop, std::shared_ptr<core::Clock>,
              std::function<void()> ended) override {
    namespace asio = boost::asio;
    // A pidfd becomes readable when its process ends; the loop watches a copy of it.
    int copy = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      // Out of descriptors: the end is still noticed, by a thread that waits for it.
      std::thread([this, &loop, ended = std::move(ended)]() mutable {
        static_cast<void>(wait());
        asio::post(loop, std::move(ended));
      }).detach();
      return;
    }
    asio::post(loop, [&loop, copy, ended = std::move(ended)]() mutable {
      auto watch = std::make_shared<asio::posix::stream_descriptor>(loop, copy);
      watch->async_wait(
          asio::posix::stream_descriptor::wait_read,
          [watch, ended = std::move(ended)](const boost::system::error_code&) { ended(); });
    });
  }

  void terminate() override {
    std::lock_guard state(stateMu_);
    // Through the pidfd: once reaped, the signal cannot reach a process that reused the pid.
    if (!reaped_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  }

  void releaseTie() override {}

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  std::mutex waitMu_;
  std::mutex stateMu_;
  bool reaped_ = false;
  std::optional<core::Status> outcome_;
};

}  // namespace

core::Result<std::shared_ptr<Child>> startHidden(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, ChildTie tie,
                                                 ChildEnvironment environment) {
  Spawned s =
      Spawner::instance().run([&] { return forkExec(program, args, tie, ChildIO{}, environment); });
  if (s.pid < 0) return core::Error(errnoText(s.step + " " + program.string(), s.error));
  if (!s.pidfd) {
    // Without a pidfd the child cannot be watched safely: end it at once.
    ::kill(s.pid, SIGKILL);
    ::waitpid(s.pid, nullptr, 0);
    return core::Error(errnoText("pidfd_open", s.error));
  }
  return std::shared_ptr<Child>(std::make_shared<PosixChild>(s.pid, std::move(s.pidfd)));
}

}  // namespace mossgate::platform
