// ssh-maintenance as the real executable (run as root) against the mock management server
// on the endpoint this test build compiled in, with the stand-in frpc publishing the
// maintenance port and a listener of the test on 127.0.0.1:2222.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "core/json.h"
#include "core/records.h"
#include "core/time.h"
#include "fixtures/agent_test_bed.h"
#include "fixtures/echo_server.h"
#include "fixtures/file_text.h"
#include "fixtures/management_script.h"
#include "fixtures/mock_server.h"
#include "fixtures/processes.h"
#include "fixtures/program_run.h"
#include "fixtures/running_agent.h"
#include "fixtures/ssh_maintenance.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait_until.h"

namespace mossgate::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kAccessID = "5f3a0c9e1b2d4f6a8c0e1a2b";
constexpr std::uint16_t kRemotePort = 7777;
constexpr std::uint16_t kSSHPort = 2222;

class SSHMaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "ssh-maintenance must run elevated: run the tests as root";
    if (fixtureEndpointPort(MOSSGATE_DEFAULT_SERVER) == 0)
      GTEST_SKIP() << "the build's endpoint " << MOSSGATE_DEFAULT_SERVER << " is not a local fixture";
    auto bed =
        AgentTestBed::start({.port = fixtureEndpointPort(MOSSGATE_DEFAULT_SERVER), .scripted = false});
    ASSERT_TRUE(bed.ok()) << bed.error().message();
    bed_ = std::move(*bed);
    server_ = &bed_->server();
    fingerprint_ = hostKeyFingerprint(keys_.path());
    fs::permissions(work_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  core::ApproveReply approveReply() const {
    return approveReplyFor(kAccessID, bed_->certs().caPem, kRemotePort);
  }

  std::vector<std::string> args(const std::string& work) const {
    return {"ssh-maintenance",
            "-data",
            bed_->dataText(),
            "-frpc",
            MOSSGATE_FRPC_STANDIN,
            "-request",
            kAccessID,
            "-fingerprint",
            fingerprint_,
            "-work",
            work};
  }
  EnvironmentChanges environment() const { return bed_->environment(); }

  std::vector<RecordedRequest> requestsTo(const std::string& ending) const {
    std::vector<RecordedRequest> found;
    for (auto& r : server_->requests()) {
      if (r.path == "/api/device/ssh-access/" + kAccessID + ending) found.push_back(r);
    }
    return found;
  }

  bool workIsEmpty() const { return fs::is_empty(work_.path()); }

  std::unique_ptr<AgentTestBed> bed_;
  MockServer* server_ = nullptr;
  TempDir work_;
  TempDir keys_;
  std::string fingerprint_;
};

std::vector<std::string> stateLines(const std::vector<std::string>& lines) {
  std::vector<std::string> states;
  for (const auto& line : lines) {
    auto at = line.find("SSH maintenance state: ");
    if (at != std::string::npos) states.push_back(line.substr(at + 23));
  }
  return states;
}

TEST_F(SSHMaintenanceTest, PublishesPort2222UntilTheServerEndsIt) {
  EchoServer ssh(kSSHPort);
  server_->enqueue("/api/device/ssh-access/" + kAccessID + "/approve",
                   MockResponse::json(200, core::json::encode(approveReply())));
  // Heartbeats: "starting" twice, "ready" until the test has pushed bytes through, then
  // "used" until one reports the listener gone, "used" once more, then 204.
  std::atomic<bool> bytesThrough{false};
  std::mutex mu;
  std::vector<bool> readies;
  int usedAfterDown = 0;
  server_->setHandler([&](const RecordedRequest& r) {
    if (r.path.find("/heartbeat") == std::string::npos) return MockResponse::json(200, "{}");
    std::lock_guard lock(mu);
    std::map<std::string, bool> beat;
    EXPECT_TRUE(core::json::decode(r.body, beat).ok()) << r.body;
    readies.push_back(beat["ready"]);
    std::string state;
    if (readies.size() <= 2) {
      state = "starting";
    } else if (!bytesThrough) {
      state = "ready";
    } else if (beat["ready"] || usedAfterDown++ < 1) {
      state = "used";
    } else {
      MockResponse none;
      none.status = 204;
      return none;
    }
    return MockResponse::json(200, R"({"state":")" + state + R"("})");
  });

  RunningAgent agent(MOSSGATE_CLIENT_EXE, args(work_.path().string()), environment());
  ASSERT_TRUE(agent.waitForLine("SSH maintenance state: ready", 30s))
      << ::testing::PrintToString(agent.lines());
  // Ready reported only once the stand-in runs the proxy and 2222 answers.
  waitUntil(
      [&] {
        std::lock_guard lock(mu);
        return !readies.empty() && readies.back();
      },
      20s, 100ms);
  EXPECT_EQ(roundTrip(kRemotePort, "through the tunnel"), "through the tunnel");
  ssh.stop();
  bytesThrough = true;

  auto exit = agent.waitForExit(30s);
  ASSERT_TRUE(exit.has_value()) << ::testing::PrintToString(agent.lines());
  EXPECT_EQ(*exit, 0) << ::testing::PrintToString(agent.lines());
  EXPECT_EQ(stateLines(agent.lines()), (std::vector<std::string>{"starting", "ready", "used"}));

  auto approves = requestsTo("/approve");
  ASSERT_EQ(approves.size(), 1u);
  EXPECT_EQ(approves[0].method, "POST");
  EXPECT_EQ(approves[0].body, R"({"fingerprint":")" + fingerprint_ + R"("})");
  EXPECT_FALSE(approves[0].header("X-FRP-SSH-Delegation").has_value());
  EXPECT_EQ(requestsTo("/end").size(), 1u);
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(readies.empty());
    EXPECT_TRUE(std::find(readies.begin(), readies.end(), true) != readies.end());
    EXPECT_FALSE(readies.back()) << "the listener was gone for the last heartbeats";
  }
  EXPECT_TRUE(workIsEmpty());
  EXPECT_TRUE(processesMentioning(work_.path().string()).empty());
}

TEST_F(SSHMaintenanceTest, CtrlCDuringAPauseEndsItInOrder) {
  EchoServer ssh(kSSHPort);
  server_->enqueue("/api/device/ssh-access/" + kAccessID + "/approve",
                   MockResponse::json(200, core::json::encode(approveReply())));
  server_->setHandler([](const RecordedRequest& r) {
    if (r.path.find("/heartbeat") != std::string::npos)
      return MockResponse::json(200, R"({"state":"ready"})");
    return MockResponse::json(200, "{}");
  });
  RunningAgent agent(MOSSGATE_CLIENT_EXE, args(work_.path().string()), environment());
  ASSERT_TRUE(agent.waitForLine("SSH maintenance state: ready", 30s))
      << ::testing::PrintToString(agent.lines());
  // The tunnel folder holds the tokens: private whatever the work folder allows.
  ASSERT_FALSE(workIsEmpty());
  fs::directory_entry folder = *fs::directory_iterator(work_.path());
  EXPECT_EQ(folder.path().filename().string().rfind("tunnel-", 0), 0u);
  EXPECT_EQ(folder.status().permissions(), fs::perms::owner_all);
  agent.interrupt();
  auto exit = agent.waitForExit(15s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, 0) << ::testing::PrintToString(agent.lines());
  EXPECT_EQ(requestsTo("/end").size(), 1u);
  EXPECT_TRUE(workIsEmpty());
  EXPECT_TRUE(processesMentioning(work_.path().string()).empty());
}

TEST_F(SSHMaintenanceTest, RefusesBeforeAnythingIsCreatedOrPosted) {
  TempDir shared;
  fs::permissions(shared.path(), fs::perms::all);
  TempDir target;
  fs::path link = shared.path() / "link";
  fs::create_symlink(target.path(), link);
  struct Case {
    const char* what;
    std::vector<std::string> change;  // option, value
    std::string message;
  };
  const Case cases[] = {
      {"upper-case request id", {"-request", "5F3A0C9E1B2D4F6A8C0E1A2B"}, "SSH 申请编号无效"},
      {"22 digits", {"-request", kAccessID.substr(0, 22)}, "SSH 申请编号无效"},
      {"26 digits", {"-request", kAccessID + "00"}, "SSH 申请编号无效"},
      {"empty work folder", {"-work", ""}, "SSH 维护目录或服务端不符合本机配置"},
      {"relative work folder", {"-work", "work"}, "SSH 维护目录或服务端不符合本机配置"},
      {"work folder anyone may change",
       {"-work", shared.path().string()},
       "SSH 维护目录或服务端不符合本机配置"},
      {"work folder through a link", {"-work", link.string()}, "SSH 维护目录或服务端不符合本机配置"},
      {"another server",
       {"-server", std::string(MOSSGATE_DEFAULT_SERVER) + "/"},
       "SSH 维护目录或服务端不符合本机配置"},
      {"fingerprint with fill", {"-fingerprint", fingerprint_ + "="}, "无效的 Windows OpenSSH 主机指纹"},
      {"MD5 fingerprint",
       {"-fingerprint", "MD5:16:27:ac:a5:76:28:2d:36:63:1b:56:4d:eb:df:a6:48"},
       "无效的 Windows OpenSSH 主机指纹"},
  };
  for (const Case& c : cases) {
    auto a = args(work_.path().string());
    auto at = std::find(a.begin(), a.end(), c.change[0]);
    if (at == a.end()) {
      a.insert(a.end(), c.change.begin(), c.change.end());
    } else {
      *(at + 1) = c.change[1];
    }
    ProgramRun r = runProgram(MOSSGATE_CLIENT_EXE, a, "", environment());
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.what;
  }
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(workIsEmpty());
  EXPECT_TRUE(fs::is_empty(target.path()));
}

TEST_F(SSHMaintenanceTest, AReplyThatBreaksARuleStartsNoFrpc) {
  core::ApproveReply reply = approveReply();
  reply.tunnel.mappings[0].local = 22;
  server_->enqueue("/api/device/ssh-access/" + kAccessID + "/approve",
                   MockResponse::json(200, core::json::encode(reply)));
  server_->setHandler([](const RecordedRequest&) { return MockResponse::json(200, "{}"); });
  ProgramRun r = runProgram(MOSSGATE_CLIENT_EXE, args(work_.path().string()), "", environment());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("服务器返回的 SSH 维护映射无效"));
  EXPECT_EQ(requestsTo("/end").size(), 1u);
  EXPECT_TRUE(requestsTo("/heartbeat").empty());
  EXPECT_TRUE(workIsEmpty());
}

}  // namespace
}  // namespace mossgate::testing
