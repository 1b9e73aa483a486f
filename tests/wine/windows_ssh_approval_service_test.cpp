// The SSH approval service under Wine's service control manager: install-ssh-approval
// creates MossgateSSHApproval with its definition, the service passes its start-up
// (installation checks, authorization.json against device.json, Sweep through the
// PowerShell of the system directory, here the fake one) and keeps running, stops on
// request, and uninstall-ssh-approval removes it. Against the mock management server on
// the build's endpoint it serves a whole console grant: Prepare, the tunnel through the
// Windows stand-in frpc, Cleanup, the end posted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "client/service/client_service.h"
#include "client/ssh/approval_service.h"
#include "core/json.h"
#include "fixtures/agent_test_bed.h"
#include "fixtures/file_text.h"
#include "fixtures/management_script.h"
#include "fixtures/mock_server.h"
#include "fixtures/program_run.h"
#include "fixtures/ssh_maintenance.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait_until.h"
#include "fixtures/wine.h"
#include "platform/command_line.h"
#include "platform/system_info.h"

namespace mossgate::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The installation goes where the installer puts it, below C:\Program Files of the
// prefix, and is run by its C: path: the approval service checks every folder up to the
// root before it runs a script, and Wine shows a world-writable folder on the Z: way
// (such as /tmp, sticky or not) as one that Everyone may change.
fs::path programFiles() {
  auto prefix = platform::environmentVariable("WINEPREFIX");
  fs::path folder = prefix ? fs::path(*prefix) / "drive_c" / "Program Files" : fs::path();
  std::error_code ec;
  return fs::is_directory(folder, ec) ? folder : fs::temp_directory_path();
}

// The C: path of a file below the prefix's drive_c (its Z: path otherwise).
std::string onDriveC(const fs::path& linuxPath) {
  auto prefix = platform::environmentVariable("WINEPREFIX");
  if (!prefix) return windowsPath(linuxPath);
  fs::path inside = linuxPath.lexically_relative(fs::path(*prefix) / "drive_c");
  if (inside.empty() || *inside.begin() == "..") return windowsPath(linuxPath);
  std::string text = inside.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return "C:\\" + text;
}

class WindowsSSHApprovalService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto build = findWindowsBuild();
    if (!build.ok()) GTEST_SKIP() << build.error().message();
    build_ = *build;
    // An installation folder as the installer lays it out.
    fs::copy_file(build_.client, exe_);
    fs::copy_file(build_.standIn, frpc_);  // frpc runs as SYSTEM too: beside the executable
    writeText(install_.path() / "Remote-SSH.ps1", "# accounts\n");
    writeText(install_.path() / "SSH-Settings.ps1", "# settings\n");
    fs::create_directories(install_.path() / "SSH-Approval");
    fs::path authorization = install_.path() / "SSH-Approval" / "authorization.json";
    writeText(authorization, core::json::encode(client::SSHDelegationFile{
                                 kTestDeviceID, kTestDeviceToken, std::string(64, 'd')}));
    // Wine derives a file's access list from its mode: 0600 leaves Everyone out.
    fs::permissions(authorization, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(data_.path());
    writeText(data_.path() / "device.json", testDeviceFile());
    // The interpreter the service finds in the system directory; it plays Sweep (exit 0)
    // and records its calls beside itself.
    fs::path system32 =
        fs::path(*platform::environmentVariable("WINEPREFIX")) / "drive_c" / "windows" / "system32";
    shell_ = system32 / "WindowsPowerShell" / "v1.0";
    fs::remove_all(shell_);
    fs::create_directories(shell_);
    fs::copy_file(build_.standIn.parent_path() / "fake-powershell.exe", shell_ / "powershell.exe");
  }

  void TearDown() override {
    if (IsSkipped()) return;
    run({"uninstall-ssh-approval"});
    fs::remove_all(shell_);
  }

  ProgramRun run(const std::vector<std::string>& args) {
    std::vector<std::string> full = {onDriveC(exe_)};
    full.insert(full.end(), args.begin(), args.end());
    return runProgram(kWine64, full);
  }
  std::string query() const { return services().query(kService); }
  WineServices services() const { return WineServices(build_); }

  // The management server on the endpoint the build compiled in, its CA trusted in the
  // prefix; the test is skipped when that endpoint is not a local one.
  void startServerOnEndpoint() {
    std::uint16_t port = windowsFixtureEndpointPort(windowsAgent(build_));
    if (port == 0) GTEST_SKIP() << "the Windows build's endpoint is not a local fixture";
    auto bed = AgentTestBed::start({.port = port, .scripted = false, .enrolled = false});
    ASSERT_TRUE(bed.ok()) << bed.error().message();
    bed_ = std::move(*bed);
    ASSERT_TRUE(trustInWine(build_, bed_->certs().caFile).ok());
  }
  MockServer& server() { return bed_->server(); }

  // True once the server has read the request that ends the access `grantID`.
  bool waitForEnd(const std::string& grantID, std::chrono::seconds timeout) {
    return waitUntil(
        [&] {
          for (const auto& r : server().requests()) {
            if (r.path == "/api/device/ssh-access/" + grantID + "/end") return true;
          }
          return false;
        },
        timeout, 500ms);
  }

  ProgramRun install() {
    return run({"install-ssh-approval", "-data", windowsPath(data_.path()), "-frpc", onDriveC(frpc_)});
  }
  std::string called(const std::string& file) const { return contentOf(shell_ / file); }

  WindowsBuild build_;
  TempDir install_{programFiles()};
  TempDir data_;
  fs::path exe_ = install_.path() / "mossgate-client.exe";
  fs::path frpc_ = install_.path() / "frpc.exe";
  fs::path shell_;
  std::unique_ptr<AgentTestBed> bed_;
  static constexpr const char* kService = client::kSSHApprovalServiceName;
};

TEST_F(WindowsSSHApprovalService, InstallsStartsStopsAndRemoves) {
  ProgramRun installed = install();
  ASSERT_EQ(installed.exitCode, 0) << installed.err;

  std::string config = query();
  std::string commandLine = platform::windowsCommandLine(
      onDriveC(exe_),
      {"ssh-approval-service", "-data", windowsPath(data_.path()), "-frpc", onDriveC(frpc_)});
  EXPECT_THAT(config, HasSubstr("binary: " + commandLine + "\n"));
  EXPECT_THAT(config, HasSubstr("type: 16\nstart: 2\nerror control: 0\n"));
  EXPECT_THAT(config, HasSubstr("account: LocalSystem\ndisplay: Mossgate SSH Approval\n"));
  EXPECT_THAT(config, HasSubstr("description: Device-authorized temporary SSH maintenance\n"));

  // Running, and past its start-up: Sweep was run with null on standard input.
  ASSERT_TRUE(services().waitForState(kService, kServiceRunning, 60s)) << query();
  ASSERT_TRUE(waitUntil([&] { return fs::exists(shell_ / "001-Sweep.stdin"); }, 60s, 500ms));
  EXPECT_EQ(contentOf(shell_ / "001-Sweep.stdin"), "null");
  std::this_thread::sleep_for(3s);  // a service that stopped after its start-up would show by then
  EXPECT_THAT(query(), HasSubstr("state: 4\n")) << "polling goes on";

  EXPECT_THAT(services().control("stop", kService), HasSubstr("stop: 0"));
  EXPECT_TRUE(services().waitForState(kService, kServiceStopped, 60s)) << query();
  EXPECT_THAT(query(), HasSubstr("exit: 0 0\n"));

  ProgramRun removed = run({"uninstall-ssh-approval"});
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(query(), "open: 1060\n");
}

TEST_F(WindowsSSHApprovalService, AnUnsafeInstallationIsRefused) {
  fs::remove(install_.path() / "Remote-SSH.ps1");
  ProgramRun installed = install();
  EXPECT_EQ(installed.exitCode, 1);
  EXPECT_THAT(installed.err, HasSubstr("unsafe SSH maintenance installation"));
  EXPECT_THAT(installed.err, HasSubstr("Remote-SSH.ps1"));
  EXPECT_EQ(query(), "open: 1060\n");
}

TEST_F(WindowsSSHApprovalService, ServesAConsoleGrantBetweenPrepareAndCleanup) {
  const std::string grantID = "0a1b2c3d4e5f60718293a4b5";
  const std::string& fingerprint = kFakeHostFingerprint;
  startServerOnEndpoint();
  if (IsSkipped() || HasFatalFailure()) return;
  writeText(shell_ / "Prepare.out", fingerprint + "\r\n");
  const core::SSHAccess grant = consoleGrant(grantID);
  serveOneConsoleGrant(server(), bed_->certs().caPem, grant, "localhost");

  ProgramRun installed = install();
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  ASSERT_TRUE(waitUntil([&] { return fs::exists(shell_ / "003-Cleanup.stdin"); }, 120s, 500ms))
      << server().requests().size() << " requests";

  // The grant reached the account script as JSON on standard input, never as an argument.
  const std::string grantJSON = core::json::encode(grant);
  EXPECT_EQ(called("002-Prepare.stdin"), grantJSON);
  EXPECT_EQ(called("003-Cleanup.stdin"), grantJSON);
  EXPECT_THAT(called("002-Prepare.args"), ::testing::EndsWith("-Mode\nPrepare\n"));
  EXPECT_THAT(called("002-Prepare.args"), HasSubstr(onDriveC(install_.path() / "Remote-SSH.ps1")));
  EXPECT_THAT(called("002-Prepare.args"), ::testing::Not(HasSubstr("rm -rf")));
  ASSERT_TRUE(waitForEnd(grantID, 30s));
  bool approved = false;
  for (const auto& r : server().requests()) {
    EXPECT_EQ(r.header("X-FRP-SSH-Delegation"), std::string(64, 'd')) << r.path;
    if (r.path.find("/approve") != std::string::npos) {
      EXPECT_EQ(r.body, R"({"fingerprint":")" + fingerprint + R"("})");
      approved = true;
    }
  }
  EXPECT_TRUE(approved);
  // Only authorization.json is left: the tunnel folder went with the tunnel.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(install_.path() / "SSH-Approval"), fs::directory_iterator()),
      1);
  EXPECT_THAT(query(), HasSubstr("state: 4\n")) << "the service polls on";
}

// Wine keeps a file's access list as its mode: a script made world-writable after the
// service started reads back as one that Everyone may change, and the next grant is
// refused before Prepare runs.
TEST_F(WindowsSSHApprovalService, AScriptOthersMayChangeAfterStartIsNotRun) {
  const std::string grantID = "0a1b2c3d4e5f60718293a4b5";
  startServerOnEndpoint();
  if (IsSkipped() || HasFatalFailure()) return;
  writeText(shell_ / "Prepare.out", kFakeHostFingerprint + "\r\n");
  const core::SSHAccess grant = consoleGrant(grantID);
  std::atomic<bool> opened{false};
  server().setHandler([&](const RecordedRequest& r) {
    MockResponse answer;
    answer.status = 204;
    if (r.path == "/api/device/ssh-delegation/poll" && opened)
      return MockResponse::json(200, core::json::encode(grant));
    return answer;
  });

  ProgramRun installed = install();
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  ASSERT_TRUE(waitUntil([&] { return fs::exists(shell_ / "001-Sweep.stdin"); }, 60s, 500ms));
  fs::permissions(install_.path() / "Remote-SSH.ps1", fs::perms::others_write, fs::perm_options::add);
  opened = true;
  ASSERT_TRUE(waitForEnd(grantID, 60s)) << server().requests().size() << " requests";
  EXPECT_FALSE(fs::exists(shell_ / "002-Prepare.stdin"));
  EXPECT_FALSE(fs::exists(shell_ / "002-Cleanup.stdin"));
  for (const auto& r : server().requests())
    EXPECT_EQ(r.path.find("/approve"), std::string::npos) << r.path;
  EXPECT_THAT(contentOf(data_.path() / "logs" / "MossgateSSHApproval.log"),
              HasSubstr("Windows SSH Prepare: " + onDriveC(install_.path() / "Remote-SSH.ps1") +
                        " is not trusted: "));
  EXPECT_THAT(query(), HasSubstr("state: 4\n")) << "the service polls on";
}

}  // namespace
}  // namespace mossgate::testing
