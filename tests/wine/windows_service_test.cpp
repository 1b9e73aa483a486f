// The client service under Wine's service control manager: the command line stored for
// it read back by CommandLineToArgvW, install-service creating MossgateClient with the
// exact definition, the service serving the dashboard to a Linux client, stopping on
// request, removal, and a second installation refused. The failure actions and the 1063
// timing are Wine's own and not asserted here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "client/service/client_service.h"
#include "core/version.h"
#include "fixtures/agent_launch.h"
#include "fixtures/dashboard_rows.h"
#include "fixtures/file_text.h"
#include "fixtures/frpc_standin.h"
#include "fixtures/management_script.h"
#include "fixtures/processes.h"
#include "fixtures/program_run.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wine.h"
#include "platform/command_line.h"
#include "wine/windows_program_test.h"

namespace mossgate::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(WindowsCommandLineUnderWine, CommandLineToArgvWReadsEveryPieceBack) {
  auto build = findWindowsBuild();
  if (!build.ok()) GTEST_SKIP() << build.error().message();
  const std::vector<std::string> pieces = {"",
                                           "service",
                                           "C:\\ProgramData\\Mossgate",
                                           "C:\\Program Files\\Mossgate",
                                           "tab\there",
                                           "say \"hi\"",
                                           "a\"b",
                                           "ends\\",
                                           "with space\\",
                                           "with space\\\\",
                                           "back\\\"quote",
                                           "数据 目录",
                                           "\\\\server\\share\\a b\\"};
  const std::string executable = "C:\\Program Files\\Mossgate\\mossgate-client.exe";
  std::string line = platform::windowsCommandLine(executable, pieces);
  ProgramRun r = runProgram(kWine64, {windowsPath(build->child), "split"}, line);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> read;
  for (std::size_t start = 0; start < r.out.size();) {
    std::size_t end = r.out.find('\0', start);
    if (end == std::string::npos) break;
    read.push_back(r.out.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> wanted = {executable};
  wanted.insert(wanted.end(), pieces.begin(), pieces.end());
  EXPECT_EQ(read, wanted) << line;
}

class WindowsService : public WindowsProgramTest {
 protected:
  void SetUp() override {
    WindowsProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(data_);
    writeText(data_ / "device.json", testDeviceFile());
  }

  void TearDown() override {
    if (!IsSkipped()) windows_.run({"uninstall-service"});  // leaves the prefix as found
  }

  std::vector<std::string> serviceArguments() const {
    return {"service", windowsPath(data_), windowsPath(build_.standIn), serverURL(),
            "127.0.0.1:" + std::to_string(port_)};
  }

  ProgramRun install() {
    std::vector<std::string> a = serviceArguments();
    return windows_.run(
        {"install-service", "-data", a[1], "-frpc", a[2], "-server", a[3], "-listen", a[4]});
  }

  // What the service control manager holds of MossgateClient ("open: 1060" when none).
  std::string query() const { return services().query(kService); }
  bool waitForState(int state, std::chrono::seconds timeout) const {
    return services().waitForState(kService, state, timeout);
  }
  WineServices services() const { return WineServices(build_); }

  static constexpr const char* kService = client::kClientServiceName;

  TempDir root_;
  fs::path data_ = root_.path() / "data dir";
  std::uint16_t port_ = freeLoopbackPort();
};

TEST_F(WindowsService, InstallsServesStopsAndRemovesTheClientService) {
  ProgramRun installed = install();
  ASSERT_EQ(installed.exitCode, 0) << installed.err;

  std::string config = query();
  std::vector<std::string> a = serviceArguments();
  std::string commandLine = platform::windowsCommandLine(
      windowsPath(build_.client),
      {a[0], "-data", a[1], "-frpc", a[2], "-server", a[3], "-listen", a[4]});
  EXPECT_THAT(config, HasSubstr("binary: " + commandLine + "\n"));
  EXPECT_THAT(config, HasSubstr("type: 16\nstart: 2\nerror control: 0\n"));
  EXPECT_THAT(config, HasSubstr("account: NT AUTHORITY\\LocalService\ndisplay: Mossgate Client\n"));
  EXPECT_THAT(config, HasSubstr("description: Managed FRP tunnel client\n"));

  // Started by the installation: the agent answers a Linux client on its dashboard.
  ASSERT_TRUE(waitForState(kServiceRunning, 60s)) << query();
  std::string port = std::to_string(port_);
  EXPECT_THAT(dashboardStatusOnceUp(port, 60s), HasSubstr("\"revision\":0"));
  // Its log lines go to its file, the version first, and no token with them.
  std::string logged = contentOf(data_ / "logs" / "MossgateClient.log");
  EXPECT_THAT(logged, HasSubstr(" Mossgate Client " + std::string(core::kProductVersion) + "\n"));
  EXPECT_THAT(logged, HasSubstr(" Client dashboard: http://127.0.0.1:" + port));
  EXPECT_THAT(logged, ::testing::Not(HasSubstr(kTestDeviceToken)));

  // A second installation is refused and the first stays as it was.
  ProgramRun again = install();
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_THAT(again.err, HasSubstr("CreateService MossgateClient"));
  auto configOnly = [](const std::string& text) { return text.substr(0, text.find("state: ")); };
  EXPECT_EQ(configOnly(query()), configOnly(config));
  EXPECT_TRUE(waitForState(kServiceRunning, 5s));

  // Stopped on request, with the stopped report (exit code 0); the dashboard goes with it.
  EXPECT_THAT(services().control("stop", kService), HasSubstr("stop: 0"));
  EXPECT_TRUE(waitForState(kServiceStopped, 60s)) << query();
  EXPECT_THAT(query(), HasSubstr("exit: 0 0\n"));
  EXPECT_THAT(
      runProgram("/usr/bin/curl", {"-s", "--max-time", "3", "http://127.0.0.1:" + port + "/status"}).out,
      ::testing::Not(HasSubstr("\"state\"")));

  ProgramRun removed = windows_.run({"uninstall-service"});
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(query(), "open: 1060\n");
  EXPECT_EQ(windows_.run({"uninstall-service"}).exitCode, 0) << "removing what is absent";
  EXPECT_TRUE(fs::exists(data_ / "device.json")) << "removal touches no file";
}

// Without device.json the run fails at once: the service stops by itself with
// ERROR_SERVICE_SPECIFIC_ERROR (1066) and the service-specific code 1.
TEST_F(WindowsService, AFailingRunStopsWithTheServiceSpecificCode) {
  fs::remove(data_ / "device.json");
  ASSERT_EQ(install().exitCode, 0);
  EXPECT_TRUE(waitForState(kServiceStopped, 60s)) << query();
  EXPECT_THAT(query(), HasSubstr("exit: 1066 1\n"));
  // Nothing reads a service's standard error: its one error line is in its log file.
  std::string logged = contentOf(data_ / "logs" / "MossgateClient.log");
  EXPECT_THAT(logged, HasSubstr(windowsPath(data_ / "device.json")));
  EXPECT_THAT(logged, ::testing::EndsWith("\n"));
}

// The data directory gets its access list before the service exists: without the
// directory nothing is installed.
TEST_F(WindowsService, WithoutTheDataDirectoryNothingIsInstalled) {
  fs::remove_all(data_);
  ProgramRun installed = install();
  EXPECT_EQ(installed.exitCode, 1);
  EXPECT_THAT(installed.err, HasSubstr("set the access list of " + windowsPath(data_)));
  EXPECT_EQ(query(), "open: 1060\n");
}

// What Wine keeps of access lists is the Unix mode: a state directory that an earlier
// install or a user made, with folders and files open to everyone, is taken in whole (no
// bits for others left anywhere), but not while a link in it leads elsewhere: then nothing
// is installed and what the link names keeps its mode.
TEST_F(WindowsService, APreMadeStateTreeIsTakenInAndALinkInItIsRefused) {
  const std::vector<fs::path> folders = {data_, data_ / "logs", data_ / "made by a user",
                                         data_ / "SSH-Maintenance"};
  const std::vector<fs::path> files = {data_ / "device.json", data_ / "logs" / "old.log",
                                       data_ / "made by a user" / "notes.txt"};
  for (const fs::path& folder : folders) fs::create_directories(folder);
  for (const fs::path& file : files) {
    if (!fs::exists(file)) writeText(file, "x");
  }
  const fs::path elsewhere = root_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  writeText(elsewhere / "victim", "untouched");
  auto openToAll = [](const fs::path& path) { fs::permissions(path, fs::perms::all); };
  for (const auto& list : {folders, files, std::vector<fs::path>{elsewhere, elsewhere / "victim"}}) {
    for (const fs::path& path : list) openToAll(path);
  }
  auto othersBits = [](const fs::path& path) {
    return fs::status(path).permissions() & (fs::perms::others_all);
  };

  fs::create_directory_symlink(elsewhere, data_ / "made by a user" / "escape");
  ProgramRun refused = install();
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, HasSubstr(windowsPath(data_ / "made by a user" / "escape") +
                                     " is a link or junction (a reparse point): refused"));
  EXPECT_EQ(query(), "open: 1060\n");
  EXPECT_EQ(othersBits(elsewhere), fs::perms::others_all) << "what the link names is not changed";
  EXPECT_EQ(othersBits(elsewhere / "victim"), fs::perms::others_all);

  fs::remove(data_ / "made by a user" / "escape");
  ProgramRun installed = install();
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  for (const auto& list : {folders, files}) {
    for (const fs::path& path : list) EXPECT_EQ(othersBits(path), fs::perms::none) << path;
  }
  EXPECT_EQ(contentOf(elsewhere / "victim"), "untouched");
}

// The service writes its log as SYSTEM would on Windows: a log file that became a link to
// a file elsewhere is not written through (the line is lost, the file elsewhere kept).
TEST_F(WindowsService, LogLinesAreNotWrittenThroughALink) {
  fs::remove(data_ / "device.json");  // each start fails at once and logs why
  ASSERT_EQ(install().exitCode, 0);
  ASSERT_TRUE(waitForState(kServiceStopped, 60s)) << query();
  const fs::path log = data_ / "logs" / "MossgateClient.log";
  ASSERT_THAT(contentOf(log), HasSubstr(windowsPath(data_ / "device.json")));

  const fs::path victim = root_.path() / "victim";
  writeText(victim, "untouched");
  fs::remove(log);
  fs::create_symlink(victim, log);
  EXPECT_THAT(services().control("start", kService), HasSubstr("start: 0"));
  EXPECT_TRUE(waitForState(kServiceStopped, 60s)) << query();
  EXPECT_THAT(query(), HasSubstr("exit: 1066 1\n")) << "the second start ran and failed as the first";
  EXPECT_EQ(contentOf(victim), "untouched");
}

TEST_F(WindowsService, RemovalStopsARunningServiceFirst) {
  ASSERT_EQ(install().exitCode, 0);
  ASSERT_TRUE(waitForState(kServiceRunning, 60s));
  ProgramRun removed = windows_.run({"uninstall-service"});
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(query(), "open: 1060\n");
}

}  // namespace
}  // namespace mossgate::testing
