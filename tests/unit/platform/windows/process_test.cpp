// Child processes on Windows, with child-probe.exe as the child.
#include "platform/process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/path_text.h"
#include "fixtures/proxy_variables.h"
#include "fixtures/temp_dir.h"
#include "platform/windows/child_start.h"
#include "platform/windows/scoped_handle.h"
#include "unit/platform/child_process_cases.h"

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

// The child that the last assignment below was given, kept open to look at it afterwards.
windows::ScopedHandle gAssigned;

void keepAssigned(HANDLE process) {
  HANDLE copy = nullptr;
  DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &copy,
                  SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0);
  gAssigned.reset(copy);
}

BOOL assignAsUsual(HANDLE job, HANDLE process) {
  keepAssigned(process);
  return AssignProcessToJobObject(job, process);
}

// The system's own refusal: the assignment goes through a handle to the job that lacks
// the right to assign processes to it.
BOOL assignWithoutTheRight(HANDLE job, HANDLE process) {
  keepAssigned(process);
  windows::ScopedHandle queryOnly;
  if (!DuplicateHandle(GetCurrentProcess(), job, GetCurrentProcess(), queryOnly.out(), JOB_OBJECT_QUERY,
                       FALSE, 0)) {
    return FALSE;
  }
  BOOL assigned = AssignProcessToJobObject(queryOnly.get(), process);
  DWORD code = GetLastError();
  queryOnly.reset();
  SetLastError(code);
  return assigned;
}

// A child is resumed only once it is tied to the agent; when the tie cannot be made, the
// start fails with the reason and the child is gone without having run.
TEST(WindowsProcess, AChildThatCannotBeTiedNeverRuns) {
  struct Case {
    std::string label;
    windows::AssignToJob assign;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"tied", &assignAsUsual, true},
      {"the job refuses it", &assignWithoutTheRight, false},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    fs::path mark = dir.path() / "ran";
    gAssigned.reset();
    auto child = windows::startHiddenWith(kProbe, {"create", core::pathText(mark)},
                                          ChildTie::kDiesWithAgent, c.assign);
    ASSERT_TRUE(gAssigned) << c.label << ": the assignment was never asked for";
    if (c.starts) {
      ASSERT_TRUE(child.ok()) << c.label << ": " << child.error().message();
      EXPECT_TRUE((*child)->wait().ok()) << c.label;
      EXPECT_TRUE(fs::exists(mark)) << c.label << ": resumed, it ran";
      continue;
    }
    ASSERT_FALSE(child.ok()) << c.label;
    const std::string prefix = "tie " + core::pathText(kProbe) + " to the agent's job: ";
    EXPECT_EQ(child.error().message().rfind(prefix, 0), 0u) << child.error().message();
    EXPECT_GT(child.error().message().size(), prefix.size()) << "the reason is missing";
    // Ended by the time the start returned, and it never ran.
    EXPECT_EQ(WaitForSingleObject(gAssigned.get(), 0), WAIT_OBJECT_0) << c.label;
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(gAssigned.get(), &code));
    EXPECT_NE(code, STILL_ACTIVE);
    EXPECT_FALSE(fs::exists(mark)) << c.label;
  }
  gAssigned.reset();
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
  expectTerminateEndsTheChild(startHidden(kProbe, {"sleep", "30000"}, ChildTie::kDiesWithAgent),
                              "exit status 1", 10s);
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

// Windows reads variable names in any letter case: every spelling is one variable there.
TEST(WindowsProcess, ChildWithoutProxyVariablesSeesNone) {
  testing::ProxyVariablesSet variables;
  testing::TempDir dir;
  expectProxyVariablesOnlyWhenInherited(dir.path(), 4,
                                        [](const fs::path& listing, ChildEnvironment environment) {
                                          return startHidden(kProbe, {"env", core::pathText(listing)},
                                                             ChildTie::kDiesWithAgent, environment);
                                        });
}

}  // namespace
}  // namespace mossgate::platform
