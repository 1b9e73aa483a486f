// Child processes on Windows, with child-probe.exe as the child.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/path_text.h"
#include "fixtures/temp_dir.h"

namespace mossgate::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProbe = core::pathFromText(MOSSGATE_CHILD_PROBE);

TEST(WindowsProcess, ReportsHowTheChildEnded) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {{"exit", "0"}, ""},
      {{"exit", "3"}, "exit status 3"},
      // No console window, and every standard handle on the null device.
      {{"hidden"}, ""},
  };
  for (const Case& c : cases) {
    auto child = startHidden(kProbe, c.args, ChildTie::kDiesWithAgent);
    ASSERT_TRUE(child.ok()) << child.error().message();
    EXPECT_EQ((*child)->wait().error().message(), c.error) << c.args[0];
    EXPECT_EQ((*child)->wait().error().message(), c.error) << "a second wait gives the same";
  }
}

TEST(WindowsProcess, ProgramInAFolderWithBlanksAndNonAsciiCharacters) {
  testing::TempDir dir;
  fs::path folder = dir.path() / core::pathFromText("带 空格 (x86)");
  fs::create_directories(folder);
  fs::path copy = folder / kProbe.filename();
  fs::copy_file(kProbe, copy);
  auto child = startHidden(copy, {"exit", "7"}, ChildTie::kNone);
  ASSERT_TRUE(child.ok()) << child.error().message();
  EXPECT_EQ((*child)->wait().error().message(), "exit status 7");
}

TEST(WindowsProcess, MissingProgramFailsToStartAndNamesIt) {
  fs::path missing = core::pathFromText("C:\\nowhere\\frpc 目录\\frpc.exe");
  auto child = startHidden(missing, {"-c", "x"}, ChildTie::kNone);
  ASSERT_FALSE(child.ok());
  EXPECT_NE(child.error().message().find("C:\\nowhere\\frpc 目录\\frpc.exe"), std::string::npos)
      << child.error().message();
  EXPECT_FALSE(runToEnd(core::Context::background(), missing, {}).ok());
}

TEST(WindowsProcess, TerminateEndsAChildAndIsHarmlessAfterwards) {
  auto child = startHidden(kProbe, {"sleep", "30000"}, ChildTie::kDiesWithAgent);
  ASSERT_TRUE(child.ok());
  auto started = std::chrono::steady_clock::now();
  (*child)->terminate();
  EXPECT_EQ((*child)->wait().error().message(), "exit status 1");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  (*child)->terminate();  // already ended: nothing happens
}

TEST(WindowsProcess, RunToEndKillsTheChildWhenTheContextEnds) {
  auto ctx = core::Context::background().withTimeout(300ms);
  auto started = std::chrono::steady_clock::now();
  core::Status st = runToEnd(ctx, kProbe, {"sleep", "30000"});
  EXPECT_TRUE(core::isError(st.error(), core::errDeadlineExceeded)) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  EXPECT_TRUE(runToEnd(core::Context::background(), kProbe, {"exit", "0"}).ok());
  EXPECT_EQ(runToEnd(core::Context::background(), kProbe, {"exit", "1"}).error().message(),
            "exit status 1");
}

}  // namespace
}  // namespace mossgate::platform
