#include "platform/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/event_loop.h"
#include "fixtures/file_text.h"
#include "fixtures/proxy_variables.h"
#include "fixtures/temp_dir.h"
#include "platform/captured_run.h"
#include "unit/platform/child_process_cases.h"

namespace mossgate::platform {
namespace {

using namespace std::chrono_literals;

struct ExitCase {
  std::string script;
  std::string error;  // empty: success
};

TEST(Process, ReportsHowTheChildEnded) {
  const std::vector<ExitCase> cases = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -9 $$", "signal: killed"},
      // Standard streams are the null device and nothing else of ours is inherited.
      {"[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] && [ \"$(readlink /proc/$$/fd/1)\" = /dev/null ]"
       " && [ \"$(readlink /proc/$$/fd/2)\" = /dev/null ]",
       ""},
      {"for f in /proc/$$/fd/*; do [ \"${f##*/}\" -gt 2 ] && [ -e \"$f\" ] && exit 1; done; exit 0", ""},
  };
  testing::TempDir dir;
  std::ofstream heldOpen(dir.path() / "held");  // must not leak into the children
  for (const auto& c : cases) {
    auto child = startHidden("/bin/sh", {"-c", c.script}, ChildTie::kDiesWithAgent);
    ASSERT_TRUE(child.ok()) << child.error().message();
    core::Status st = (*child)->wait();
    EXPECT_EQ(st.error().message(), c.error) << c.script;
    EXPECT_EQ((*child)->wait().error().message(), c.error) << "a second wait gives the same";
  }
}

// The child tells the agent why its exec failed, and ends.
TEST(Process, AProgramThatCannotRunFailsToStartWithItsReason) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "not-executable") << "#!/bin/sh\n";
  // The second file is created without an execute bit, which refuses exec even to root; a
  // directory is refused with the same reason.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/nonexistent/frpc", "exec /nonexistent/frpc: No such file or directory"},
      {(dir.path() / "not-executable").string(),
       "exec " + (dir.path() / "not-executable").string() + ": Permission denied"},
      {dir.path().string(), "exec " + dir.path().string() + ": Permission denied"},
  };
  for (const auto& [program, error] : cases) {
    for (ChildTie tie : {ChildTie::kNone, ChildTie::kDiesWithAgent}) {
      auto child = startHidden(program, {"-c", "x"}, tie);
      ASSERT_FALSE(child.ok()) << program;
      EXPECT_EQ(child.error().message(), error);
    }
    EXPECT_EQ(runToEnd(core::Context::background(), program, {}).error().message(), error);
  }
}

// Puts a signal's disposition back when the test is done with it.
class SignalDisposition {
 public:
  // An ignored signal stays ignored across exec, while a caught one returns to its default. That
  // is why the test below ignores SIGPIPE but gives SIGUSR1 a real handler.
  SignalDisposition(int sig, void (*handler)(int)) : sig_(sig) {
    struct sigaction wanted {};
    wanted.sa_handler = handler;
    ::sigaction(sig_, &wanted, &previous_);
  }
  ~SignalDisposition() { ::sigaction(sig_, &previous_, nullptr); }

 private:
  int sig_;
  struct sigaction previous_ {};
};

void ignoreSignal(int) {}

// Whatever the agent does with signals (a handler of its own, SIGPIPE ignored), a child
// starts with none blocked and with SIGPIPE at its default.
TEST(Process, AChildStartsWithTheSignalsAProgramExpects) {
  SignalDisposition pipeIgnored(SIGPIPE, SIG_IGN);
  SignalDisposition userHandled(SIGUSR1, ignoreSignal);
  // Signal n is bit n-1 in these hexadecimal masks. With SIGPIPE ignored SigIgn has 0x1000 set,
  // and (0x1000 >> 12) & 1 is 1, so the script exits with 2; a blocked signal makes it exit with
  // 1.
  const std::string script =
      "blocked=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status);"
      "ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status);"
      "[ $((0x$blocked)) -eq 0 ] || exit 1;"
      "[ $(( (0x$ignored >> 12) & 1 )) -eq 0 ] || exit 2";  // SIGPIPE, 13
  for (ChildTie tie : {ChildTie::kNone, ChildTie::kDiesWithAgent}) {
    EXPECT_TRUE(runToEnd(core::Context::background(), "/bin/sh", {"-c", script}).ok());
    auto child = startHidden("/bin/sh", {"-c", script}, tie);
    ASSERT_TRUE(child.ok()) << child.error().message();
    core::Status st = (*child)->wait();
    EXPECT_TRUE(st.ok()) << st.error().message();
  }
}

TEST(Process, TerminateEndsAChildAndIsHarmlessAfterwards) {
  expectTerminateEndsTheChild(startHidden("/bin/sleep", {"30"}, ChildTie::kDiesWithAgent),
                              "signal: killed", 5s);
}

// The loop hears of the end only once the child has ended, whether it ends by itself or
// is killed, and wait() then answers at once.
TEST(Process, OnExitRunsOnTheLoopOnceTheChildHasEnded) {
  boost::asio::io_context loop;
  auto child = startHidden("/bin/sleep", {"30"}, ChildTie::kDiesWithAgent);
  ASSERT_TRUE(child.ok());
  bool ended = false;
  (*child)->onExit(loop, core::steadyClock(), [&] { ended = true; });
  loop.run_for(200ms);
  EXPECT_FALSE(ended) << "the child still runs";
  (*child)->terminate();
  loop.run_for(5s);
  EXPECT_TRUE(ended);
  EXPECT_EQ((*child)->wait().error().message(), "signal: killed");

  auto quick = startHidden("/bin/sh", {"-c", "exit 3"}, ChildTie::kNone);
  ASSERT_TRUE(quick.ok());
  ended = false;
  loop.restart();
  (*quick)->onExit(loop, core::steadyClock(), [&] { ended = true; });
  loop.run_for(5s);
  EXPECT_TRUE(ended);
  EXPECT_EQ((*quick)->wait().error().message(), "exit status 3");
}

std::size_t threadsOfThisProcess() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// A tied child dies when the thread that forked it ends. It must outlive the thread that
// asked for it, and asking must not leave a thread of its own behind in the process.
TEST(Process, ATiedChildOutlivesTheThreadThatAskedForItAndAddsNoThread) {
  std::promise<void> loopRuns;
  boost::asio::post(core::sharedEventLoop(), [&] { loopRuns.set_value(); });
  loopRuns.get_future().wait();
  const std::size_t before = threadsOfThisProcess();

  core::Result<std::shared_ptr<Child>> child = core::Error("not started");
  std::thread asking([&] { child = startHidden("/bin/sleep", {"30"}, ChildTie::kDiesWithAgent); });
  asking.join();
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto captured = runCaptured(core::Context::background(), "/bin/echo", {"captured"}, {});
  ASSERT_TRUE(captured.ok()) << captured.error().message();
  EXPECT_EQ(captured->output, "captured\n");
  EXPECT_EQ(threadsOfThisProcess(), before) << "starting children left a thread behind";

  boost::asio::io_context loop;
  bool ended = false;
  (*child)->onExit(loop, core::steadyClock(), [&] { ended = true; });
  loop.run_for(300ms);
  EXPECT_FALSE(ended) << "the child died with the thread that asked for it";
  (*child)->terminate();
  EXPECT_EQ((*child)->wait().error().message(), "signal: killed");
}

TEST(Process, RunToEndKillsTheChildWhenTheContextEnds) {
  auto ctx = core::Context::background().withTimeout(200ms);
  auto started = std::chrono::steady_clock::now();
  core::Status st = runToEnd(ctx, "/bin/sleep", {"30"});
  EXPECT_TRUE(core::isError(st.error(), core::errDeadlineExceeded)) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  auto cancelled = core::Context::background().withCancel();
  cancelled.cancel();
  EXPECT_TRUE(core::isError(runToEnd(cancelled, "/bin/true", {}).error(), core::errCanceled));

  EXPECT_TRUE(runToEnd(core::Context::background(), "/bin/true", {}).ok());
  EXPECT_EQ(runToEnd(core::Context::background(), "/bin/false", {}).error().message(), "exit status 1");
}

TEST(Process, ChildWithoutProxyVariablesSeesNone) {
  testing::ProxyVariablesSet variables;
  testing::TempDir dir;
  // Every spelling is a variable of its own here.
  ASSERT_NO_FATAL_FAILURE(expectProxyVariablesOnlyWhenInherited(
      dir.path(), 9, [](const std::filesystem::path& listing, ChildEnvironment environment) {
        return startHidden("/bin/sh", {"-c", "/usr/bin/env > \"$0\"", listing.string()},
                           ChildTie::kDiesWithAgent, environment);
      }));
  // runToEnd hands the choice on as well.
  std::filesystem::path listing = dir.path() / "env-run";
  ASSERT_TRUE(runToEnd(core::Context::background(), "/bin/sh",
                       {"-c", "/usr/bin/env > \"$0\"", listing.string()},
                       ChildEnvironment::kWithoutProxyVariables)
                  .ok());
  EXPECT_EQ(testing::proxyVariablesIn(testing::contentOf(listing)), std::vector<std::string>{});
}

}  // namespace
}  // namespace mossgate::platform
