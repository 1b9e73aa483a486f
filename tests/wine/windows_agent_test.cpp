// mossgate-client.exe under Wine, driven from Linux: the texts it gives beside the Linux
// build's, enroll and run against the Linux-side mock server (reached as localhost, its
// CA in the prefix's ROOT store), the dashboard answering a Linux client, supervision of
// the Windows stand-in frpc (verify, start, reload, restart after it is killed), file
// names with blanks and non-ASCII characters, Ctrl+C, and cancelled requests that must
// leave nothing behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "client/api/enroll.h"
#include "core/json.h"
#include "core/records.h"
#include "core/version.h"
#include "fixtures/agent_launch.h"
#include "fixtures/dashboard_rows.h"
#include "fixtures/echo_server.h"
#include "fixtures/file_text.h"
#include "fixtures/frpc_standin.h"
#include "fixtures/management_script.h"
#include "fixtures/processes.h"
#include "fixtures/program_run.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait_until.h"
#include "fixtures/wine.h"
#include "platform/state_directory.h"
#include "wine/windows_program_test.h"

namespace mossgate::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kSettles = 60s;  // Wine starts programs slowly the first time

// Log lines without their date and time; every other byte stays as it was written (a
// log line ends with a line feed alone on Windows too).
std::string withoutTimes(const std::string& text) {
  return std::regex_replace(text, std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"), "$1");
}

// A folder Wine shows with SYSTEM and its owner only, as the installation's protected
// state directory reads back there (mode 0700); enroll refuses one others may read.
void protect(const fs::path& dir) { fs::permissions(dir, fs::perms::owner_all); }

class WindowsAgent : public WindowsProgramTest {
 protected:
  void SetUp() override {
    WindowsProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    data_ = bed_->data();
    protect(data_);
  }

  fs::path data_;  // the bed's state directory
};

TEST_F(WindowsAgent, GivesTheSameTextsAsTheLinuxBuild) {
  AgentLaunch linux = linuxAgent(MOSSGATE_CLIENT_EXE);
  TempDir empty;  // no device.json
  protect(empty.path());
  TempDir bad;  // a device.json that enroll would never have written
  writeText(data_ / "device.json", testDeviceFile());
  writeText(bad.path() / "device.json", R"({"id": "short", "token": "short"})");
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    std::string text;  // the whole of standard error byte for byte, without times
  };
  const std::string usage =
      "Usage: mossgate-client enroll|set-alias|open-ui|open-ssh-settings|"
      "run|service|install-service|uninstall-service|ssh-maintenance|"
      "ssh-approval-service|install-ssh-approval|uninstall-ssh-approval\n";
  const std::vector<Case> cases = {
      {"no subcommand", {}, "", 1, usage},
      {"unknown subcommand", {"frobnicate"}, "", 1, "unknown command\n"},
      {"dashboard not on 127.0.0.1",
       {"run", "-data", "{device}", "-listen", "localhost:17789"},
       "",
       1,
       "客户端界面只能监听 127.0.0.1\n"},
      {"plain http server",
       {"enroll", "-data", "{data}", "-server", "http://localhost:1"},
       "123456\n",
       1,
       "management endpoint must use HTTPS\n"},
      // Run as root on Linux; Wine says every token is elevated.
      {"bad maintenance request", {"ssh-maintenance", "-request", "5F3A"}, "", 1, "SSH 申请编号无效\n"},
      {"unusable credentials", {"run", "-data", "{bad}"}, "", 1, "设备凭据不可用，请重新安装并绑定\n"},
  };
  for (const Case& c : cases) {
    for (const AgentLaunch* agent : {&linux, &windows_}) {
      std::vector<std::string> args = c.args;
      for (std::string& arg : args) {
        if (arg == "{data}") arg = agent->path(empty.path());
        if (arg == "{device}") arg = agent->path(data_);
        if (arg == "{bad}") arg = agent->path(bad.path());
      }
      ProgramRun r = agent->run(args, c.input, directConnections());
      std::string where = c.label + (agent->windows() ? " (Windows)" : " (Linux)");
      EXPECT_EQ(r.exitCode, c.exitCode) << where << "\n" << r.err;
      EXPECT_EQ(withoutTimes(r.err), c.text) << where;
      EXPECT_EQ(r.err.find('\r'), std::string::npos) << where << ": a carriage return on standard error";
    }
  }

  // An unknown option: the same two lines and the same option summary.
  ProgramRun onLinux = linux.run({"run", "-bogus"});
  ProgramRun onWindows = windows_.run({"run", "-bogus"});
  EXPECT_EQ(onWindows.exitCode, 2);
  EXPECT_THAT(onWindows.err, StartsWith("flag provided but not defined: -bogus"));
  // The -data and -frpc defaults name Windows places there, and the test build of Linux
  // compiles in a fixture endpoint.
  auto summary = [](std::string text) {
    text = std::regex_replace(text, std::regex("Usage of [^\n]*:\n"), "Usage of PROGRAM:\n");
    text = std::regex_replace(text, std::regex(R"re(endpoint \(default "https://[^"]*"\))re"),
                              "endpoint (default ENDPOINT)");
    return std::regex_replace(text, std::regex(R"re(\(default "[^"]*(Mossgate|frpc)(\.exe)?"\))re"),
                              "(default ...$1)");
  };
  EXPECT_EQ(summary(onWindows.err), summary(onLinux.err));
  // Defaults are written %q-quoted: backslashes doubled.
  EXPECT_THAT(
      onWindows.err,
      HasSubstr("(default \"" +
                doubledBackslashes(windowsPath(build_.client.parent_path() / "frpc.exe")) + "\")"));
  EXPECT_THAT(onWindows.err, HasSubstr("(default \"C:\\\\ProgramData\\\\Mossgate\")"));
}

// A missing state directory costs no code on Windows either: the error names the
// directory, and nothing reaches the server.
TEST_F(WindowsAgent, EnrollIntoAMissingStateDirectorySendsNothing) {
  const fs::path absent = data_ / "absent";
  ProgramRun r = windows_.run({"enroll", "-data", windows_.path(absent), "-server", serverURL()},
                              "CODE-123\n", directConnections());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(withoutTimes(r.err), "state directory " + windows_.path(absent) +
                                     std::string(platform::kStateDirectoryMissing) +
                                     std::string(client::kCodeNotSent) + "\n");
  EXPECT_TRUE(script().server().requests().empty());
}

// A state directory that others may read (Wine shows mode 0755 as Everyone's read) is
// refused before the code is sent, with the line that protects it.
TEST_F(WindowsAgent, EnrollRefusesAStateDirectoryOthersMayRead) {
  TempDir open;
  fs::permissions(open.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  ProgramRun r = windows_.run({"enroll", "-data", windows_.path(open.path()), "-server", serverURL()},
                              "CODE-123\n", directConnections());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(withoutTimes(r.err),
            platform::stateDirectoryReadableText(windows_.path(open.path()), "S-1-1-0") +
                std::string(client::kCodeNotSent) + "\n");
  EXPECT_TRUE(script().server().requests().empty());
  EXPECT_FALSE(fs::exists(open.path() / "device.json"));
}

TEST_F(WindowsAgent, EnrollsAndRunsAgainstTheLinuxServer) {
  script().server().enqueue("/api/device/enroll",
                            MockResponse::json(200, R"({"id":")" + kTestDeviceID + R"(","token":")" +
                                                        kTestDeviceToken + R"("})"));
  ProgramRun enrolled = windows_.run(
      {"enroll", "-data", windows_.path(data_), "-server", serverURL(), "-alias", "wine-pc"},
      "  CODE-123 \n", directConnections());
  ASSERT_EQ(enrolled.exitCode, 0) << enrolled.err;
  EXPECT_EQ(contentOf(data_ / "device.json"), testDeviceFile());
  auto requests = script().server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/device/enroll");
  EXPECT_THAT(requests[0].body, HasSubstr(R"("code":"CODE-123")"));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

  auto agent = windows_.start({"run", "-data", windows_.path(data_), "-server", serverURL(), "-listen",
                               "127.0.0.1:0", "-frpc", windowsPath(build_.standIn)},
                              directConnections());
  auto line = agent->waitForLine("Client dashboard:", kSettles);
  ASSERT_TRUE(line);
  std::string port = dashboardPort(*line);
  EXPECT_THAT(agent->lines().front(),
              HasSubstr(" Mossgate Client " + std::string(core::kProductVersion)));
  // The first poll carries the device's headers.
  ASSERT_TRUE(script().server().waitForRequests(2, kSettles));
  auto poll = script().server().requests().at(1);
  EXPECT_EQ(poll.target, "/api/device/config?after=0");
  EXPECT_EQ(poll.header("X-Device-ID"), kTestDeviceID);
  EXPECT_EQ(poll.header("Authorization"), "Bearer " + kTestDeviceToken);

  ProgramRun status = runProgram("/usr/bin/curl", {"-s", "http://127.0.0.1:" + port + "/status"});
  EXPECT_THAT(status.out, StartsWith("{\"state\":\""));
  EXPECT_THAT(status.out, HasSubstr(R"("host":"","alias":"","revision":0,"mappings":[]})"));
  ProgramRun wrongHost = runProgram(
      "/usr/bin/curl", {"-s", "-H", "Host: localhost:" + port, "http://127.0.0.1:" + port + "/status"});
  EXPECT_EQ(wrongHost.out, "invalid host\n");
  ProgramRun page = runProgram("/usr/bin/curl", {"-s", "http://127.0.0.1:" + port + "/"});
  EXPECT_THAT(page.out, HasSubstr("<html"));

  agent->interrupt();  // Wine turns SIGINT into the console's Ctrl+C
  EXPECT_EQ(agent->waitForExit(20s), std::optional<int>(0));
}

class WindowsSupervision : public WindowsAgent {
 protected:
  // Enrolled; the bed's CA also vouches for the tunnel server of the published configurations.
  TestBedOptions bedOptions() const override { return {}; }

  void SetUp() override {
    WindowsAgent::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    caPem_ = bed_->certs().caPem;
    record_ = bed_->work() / "record";
  }

  void startAgent(const fs::path& data, const fs::path& frpc) {
    EnvironmentChanges env = directConnections();
    env["FRPC_STANDIN_RECORD"] = windowsPath(record_);
    agent_ = windows_.start({"run", "-data", windowsPath(data), "-server", serverURL(), "-listen",
                             "127.0.0.1:0", "-frpc", windowsPath(frpc)},
                            env);
    auto line = agent_->waitForLine("Client dashboard:", kSettles);
    ASSERT_TRUE(line) << "the agent did not start";
    port_ = dashboardPort(*line);
  }

  // The stand-in's invocations of one kind ("verify", "reload", "run").
  int invocations(const std::string& kind) { return standInInvocations(record_, kind); }

  // The Windows process ID of the stand-in started last ("run FILE PID" in the record).
  std::string lastRunPid() {
    const std::regex runLine(R"((^|\n)run .* (\d+)\r?(?=\n|$))");
    std::string text = contentOf(record_), pid;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), runLine); it != std::sregex_iterator();
         ++it) {
      pid = (*it)[2];
    }
    return pid;
  }

  std::vector<long> standIns(const fs::path& data) {
    return processesMentioning(" -c " + windowsPath(data / "frpc.toml"));
  }

  ::testing::AssertionResult rowsAre(const Rows& wanted) {
    return waitForRows(port_, wanted, kSettles, [this] { return agent_->lines(); });
  }

  std::string caPem_;
  fs::path record_;
  EchoServer echo_;
  std::unique_ptr<RunningAgent> agent_;
  std::string port_;
};

TEST_F(WindowsSupervision, VerifiesStartsReloadsAndRestartsTheStandIn) {
  std::uint16_t portA = freeLoopbackPort(), portB = freeLoopbackPort();
  core::Mapping a = testMapping("a", echo_.port(), portA);
  script().publish(tunnelTo("frp.example.com", caPem_, {a}));
  startAgent(data_, build_.standIn);
  ASSERT_TRUE(rowsAre({{a.id, kReady}}));
  EXPECT_EQ(roundTrip(portA, "through the stand-in"), "through the stand-in");
  EXPECT_EQ(invocations("verify"), 1);
  EXPECT_EQ(invocations("run"), 1);
  std::vector<long> first = standIns(data_);
  ASSERT_EQ(first.size(), 1u);

  // A new revision: verified, then reloaded into the same process.
  core::Mapping b = testMapping("b", echo_.port(), portB);
  script().publish(tunnelTo("frp.example.com", caPem_, {a, b}));
  ASSERT_TRUE(rowsAre({{a.id, kReady}, {b.id, kReady}}));
  EXPECT_EQ(invocations("verify"), 2);
  EXPECT_EQ(invocations("reload"), 1);
  EXPECT_EQ(standIns(data_), first);
  EXPECT_EQ(roundTrip(portB, "new mapping"), "new mapping");

  // Ended from outside as "taskkill /F" ends a process on Windows (exit code 1): logged,
  // and a new stand-in at a later report pass.
  ProgramRun killed = runProgram(kWine64, {windowsPath(build_.child), "terminate", lastRunPid()});
  ASSERT_EQ(killed.exitCode, 0) << killed.out << killed.err;
  ASSERT_TRUE(waitUntilGone(first.front(), 10s));
  EXPECT_TRUE(agent_->waitForLine("FRP process exited: exit status 1", kSettles))
      << ::testing::PrintToString(agent_->lines());
  waitUntil([&] { return invocations("run") >= 2; }, kSettles, 100ms);
  EXPECT_EQ(invocations("run"), 2);
  ASSERT_TRUE(rowsAre({{a.id, kReady}, {b.id, kReady}}));
  EXPECT_EQ(roundTrip(portA, "after the restart"), "after the restart");

  // The agent killed outright takes its stand-in with it (kill-on-close job object).
  std::vector<long> running = standIns(data_);
  ASSERT_EQ(running.size(), 1u);
  agent_->kill();
  EXPECT_TRUE(waitUntilGone(running.front(), 10s)) << "frpc-standin.exe outlived the agent";
}

TEST_F(WindowsSupervision, FileNamesWithBlanksAndNonAsciiCharacters) {
  fs::path data = bed_->work() / "数据 目录";
  fs::path tools = bed_->work() / "frpc 程序";
  fs::create_directories(data);
  fs::create_directories(tools);
  writeText(data / "device.json", testDeviceFile());
  fs::copy_file(build_.standIn, tools / "frpc-standin.exe");
  std::uint16_t remote = freeLoopbackPort();
  core::Mapping m = testMapping("u", echo_.port(), remote);
  script().publish(tunnelTo("frp.example.com", caPem_, {m}));
  startAgent(data, tools / "frpc-standin.exe");
  ASSERT_TRUE(rowsAre({{m.id, kReady}}));
  EXPECT_EQ(roundTrip(remote, "blanks and 汉字"), "blanks and 汉字");
  std::string config = contentOf(data / "frpc.toml");
  std::string expectedCA = doubledBackslashes(windowsPath(data / "ca.crt"));
  EXPECT_THAT(config, HasSubstr("transport.tls.trustedCaFile = \"" + expectedCA + "\"\n"));
  EXPECT_EQ(contentOf(data / "ca.crt"), caPem_);
  EXPECT_FALSE(fs::exists(data / "frpc.toml.next.toml"));
}

// Requests that end early (cancelled, or cut by the limit) through the WinHTTP transport,
// many of them in one process: the handle and thread counts must not grow with them.
TEST_F(WindowsAgent, EndedRequestsLeaveNoHandleOrThreadBehind) {
  // Held for 3 s: under Wine an abandoned exchange ends only when the server answers. The
  // answer closes its connection, so no idle connection stays in the pool to be counted.
  script().server().setHandler([](const RecordedRequest&) {
    return MockResponse{.status = 204, .headers = {{"Connection", "close"}}, .delay = 3s};
  });
  for (std::string mode : {"cancel", "timeout"}) {
    ProgramRun r = runProgram(kWine64, {windowsPath(build_.probe), serverURL() + "/held", "40", mode},
                              "", directConnections(), 180s);
    EXPECT_EQ(r.exitCode, 0) << mode << "\n" << r.out << r.err;
    // Wine reports no handle count; the open descriptors stand for the sockets there.
    EXPECT_THAT(r.out, HasSubstr("after 40 more requests: threads ")) << mode;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("descriptors -1"))) << mode << "\n" << r.out;
  }
}

}  // namespace
}  // namespace mossgate::testing
