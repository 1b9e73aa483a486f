// open-ssh-settings with the fake PowerShell playing "SSH-Settings.ps1".
#include "client/ssh/settings_launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/file_text.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

namespace mossgate::client {
namespace {

namespace fs = std::filesystem;

class SettingsLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<testing::ScopedEnv>("FAKE_POWERSHELL_DIR", scripts_.path().string());
    testing::writeText(script(), "# the settings window\n");
  }
  fs::path executable() const { return home_.path() / "mossgate-client"; }
  fs::path script() const { return home_.path() / "SSH-Settings.ps1"; }
  void play(const std::string& file, const std::string& text) {
    testing::writeText(scripts_.path() / ("Settings." + file), text);
  }

  testing::TempDir home_, scripts_;
  std::unique_ptr<testing::ScopedEnv> fake_;
};

TEST_F(SettingsLauncherTest, RunsTheScriptAndWordsItsFailures) {
  struct Case {
    const char* what;
    std::string exit, out, err;
    std::string message;  // empty: success
  };
  const Case cases[] = {
      {"closed normally", "0", "", "", ""},
      {"a window is open already (none found here)", "2", "", "",
       "SSH 设置窗口已经启动，请在任务栏选择该窗口"},
      {"six lines of output", "3", "one\ntwo\n", "three\nfour\nfive\nsix\n", "one\ntwo\nthree\nfour"},
      {"blanks around", "1", "\n  failed  \n\n", "", "failed"},
      {"output that is not UTF-8", "3", "bad \xff\xfe bytes\n", "",
       "Windows 设置程序启动失败（exit status 3）"},
      {"no output", "5", "", "", "Windows 设置程序启动失败（exit status 5）"},
  };
  for (const Case& c : cases) {
    play("exit", c.exit);
    play("out", c.out);
    play("err", c.err);
    core::Status st = openSSHSettings(executable());
    EXPECT_EQ(st.error().message(), c.message) << c.what;
  }
  EXPECT_EQ(testing::contentOf(scripts_.path() / "001-Settings.args"),
            "-NoLogo\n-NoProfile\n-STA\n-ExecutionPolicy\nBypass\n-File\n" + script().string() + "\n");
}

TEST_F(SettingsLauncherTest, AScriptThatIsNoRegularFileIsNotInstalled) {
  fs::path elsewhere = scripts_.path() / "real.ps1";
  fs::rename(script(), elsewhere);
  EXPECT_EQ(openSSHSettings(executable()).error().message(),
            "请先安装包含 SSH 维护设置的 Windows 客户端");
  fs::create_symlink(elsewhere, script());
  EXPECT_EQ(openSSHSettings(executable()).error().message(),
            "请先安装包含 SSH 维护设置的 Windows 客户端");
  EXPECT_FALSE(fs::exists(scripts_.path() / "001-Settings.args")) << "nothing was started";
}

TEST(SSHSettingsError, ShowsTheHeadingAndTheReason) {
  ::testing::internal::CaptureStderr();
  showSSHSettingsError(core::Error("请先安装包含 SSH 维护设置的 Windows 客户端"));
  showSSHSettingsError(core::Error(std::string("bad\0text", 8)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "无法打开 SSH 设置。\n\n请先安装包含 SSH 维护设置的 Windows 客户端\n"
            "无法打开 SSH 设置。请检查客户端安装。\n");
}

}  // namespace
}  // namespace mossgate::client
