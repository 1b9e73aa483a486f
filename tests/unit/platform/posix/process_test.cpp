#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "fixtures/temp_dir.h"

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
       " && [ \"$(readlink /proc/$$/fd/2)\" = /dev/null ]", ""},
      {"for f in /proc/$$/fd/*; do [ \"${f##*/}\" -gt 2 ] && [ -e \"$f\" ] && exit 1; done; exit 0",
       ""},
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

TEST(Process, MissingProgramFailsToStart) {
  auto child = startHidden("/nonexistent/frpc", {"-c", "x"}, ChildTie::kNone);
  ASSERT_FALSE(child.ok());
  EXPECT_NE(child.error().message().find("/nonexistent/frpc"), std::string::npos);
  EXPECT_FALSE(runToEnd(core::Context::background(), "/nonexistent/frpc", {}).ok());
}

TEST(Process, TerminateEndsAChildAndIsHarmlessAfterwards) {
  auto child = startHidden("/bin/sleep", {"30"}, ChildTie::kDiesWithAgent);
  ASSERT_TRUE(child.ok());
  auto started = std::chrono::steady_clock::now();
  (*child)->terminate();
  EXPECT_EQ((*child)->wait().error().message(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  (*child)->terminate();  // already reaped: nothing happens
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
  EXPECT_EQ(runToEnd(core::Context::background(), "/bin/false", {}).error().message(),
            "exit status 1");
}

}  // namespace
}  // namespace mossgate::platform
