// Helper programs in a job object of their own, with the fake PowerShell as the program.
#include "platform/captured_run.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/path_text.h"
#include "fixtures/temp_dir.h"

namespace mossgate::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFake = core::pathFromText(MOSSGATE_FAKE_POWERSHELL);

class WindowsCapturedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEnvironmentVariableW(L"FAKE_POWERSHELL_DIR", dir_.path().wstring().c_str());
  }
  void TearDown() override { SetEnvironmentVariableW(L"FAKE_POWERSHELL_DIR", nullptr); }
  void play(const std::string& file, const std::string& text) {
    std::ofstream(dir_.path() / ("Prepare." + file), std::ios::binary) << text;
  }
  std::string recorded(const std::string& file) {
    std::ifstream in(dir_.path() / file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  testing::TempDir dir_;
};

TEST_F(WindowsCapturedRun, FeedsInputCollectsOutputAndReportsTheExit) {
  play("out", "SHA256:abc\r\n");
  play("err", "to the null device\n");
  play("exit", "3");
  CaptureOptions options;
  options.input = "{\"id\":\"x y\"}";
  options.hideWindow = true;
  auto run = runCaptured(core::Context::background(), kFake,
                         {"-File", "C:\\Program Files\\Remote-SSH.ps1", "-Mode", "Prepare"}, options);
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->output, "SHA256:abc\r\n");
  EXPECT_EQ(run->exitCode, 3);
  EXPECT_EQ(run->ended.error().message(), "exit status 3");
  EXPECT_EQ(recorded("001-Prepare.stdin"), "{\"id\":\"x y\"}");
  EXPECT_EQ(recorded("001-Prepare.args"), "-File\nC:\\Program Files\\Remote-SSH.ps1\n-Mode\nPrepare\n");

  options.withErrors = true;
  play("exit", "0");
  auto merged = runCaptured(core::Context::background(), kFake, {"-Mode", "Prepare"}, options);
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged->output, "SHA256:abc\r\nto the null device\n");
  EXPECT_TRUE(merged->ended.ok());
}

TEST_F(WindowsCapturedRun, TheLimitEndsTheJob) {
  play("sleep", "30");
  auto started = std::chrono::steady_clock::now();
  auto run = runCaptured(core::Context::background().withTimeout(1s), kFake, {"-Mode", "Prepare"}, {});
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(core::isError(run->ended.error(), core::errDeadlineExceeded))
      << run->ended.error().message();
  EXPECT_EQ(run->exitCode, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

}  // namespace
}  // namespace mossgate::platform
