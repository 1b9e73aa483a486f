// The built agent with the real frpc against a real frps, all on 127.0.0.1: bytes
// through the tunnel, reloads, targets and tunnel server going away and coming back,
// frpc and the agent killed. The management server answers each report with rows made
// of the reported results, as the real server does. The Windows agent runs the real
// frpc.exe under Wine against the same Linux frps.
//
// frps listens on 127.0.0.1:7000, so these tests run one at a time (ctest resource lock).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <regex>

#include "fixtures/agent_launch.h"
#include "fixtures/agent_test_bed.h"
#include "fixtures/dashboard_rows.h"
#include "fixtures/echo_server.h"
#include "fixtures/file_text.h"
#include "fixtures/frpc_standin.h"
#include "fixtures/management_script.h"
#include "fixtures/processes.h"
#include "fixtures/program_run.h"
#include "fixtures/real_frp.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait_until.h"
#include "fixtures/wine.h"

namespace mossgate::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kTargetDown = "Windows 无法连接目标端口";
const Row kNotLoggedIn{"pending", "FRP 未登录到隧道服务器"};
constexpr auto kSettles = 30s;  // frpc start, login, a report pass and the server's answer

class AgentWithRealFrp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto frp = findRealFrp();
    if (!frp.ok()) GTEST_SKIP() << frp.error().message();
    frp_ = *frp;
    launch_ = linuxAgent(MOSSGATE_CLIENT_EXE);
    frpc_ = frp_.frpc.string();
    auto bed = AgentTestBed::start();
    ASSERT_TRUE(bed.ok()) << bed.error().message();
    bed_ = std::move(*bed);
    auto frps = FrpsServer::start(frp_, frpsDir_.path(), kTestFrpToken, bed_->certs());
    ASSERT_TRUE(frps.ok()) << frps.error().message();
    frps_ = std::move(*frps);
  }

  void publish(std::vector<core::Mapping> mappings) {
    bed_->script().publish(tunnelTo("127.0.0.1", bed_->certs().caPem, std::move(mappings)));
  }

  // One mapping from the remote port to the echo target, published before the agent starts.
  core::Mapping startWithOneMapping(const std::string& tag) {
    core::Mapping m = testMapping(tag, echo_.port(), remote_);
    publish({m});
    startAgent();
    return m;
  }

  virtual EnvironmentChanges agentEnvironment() { return bed_->environment(); }

  virtual std::string serverURL() { return bed_->url(); }

  void startAgent() {
    agent_ = launch_.start({"run", "-data", launch_.path(bed_->data()), "-server", serverURL(),
                            "-listen", "127.0.0.1:0", "-frpc", frpc_},
                           agentEnvironment());
    auto line = agent_->waitForLine("Client dashboard:", 30s);
    ASSERT_TRUE(line) << "the agent did not start";
    port_ = dashboardPort(*line);
  }

  ::testing::AssertionResult rowsAre(const Rows& wanted, std::chrono::seconds timeout = kSettles) {
    return waitForRows(port_, wanted, timeout, [this] { return agent_->lines(); });
  }

  // The frpc processes that run this agent's configuration.
  std::vector<long> frpcProcesses() {
    return processesMentioning(" -c " + launch_.path(bed_->data() / "frpc.toml"));
  }

  long theOnlyFrpc() {
    std::vector<long> pids = frpcProcesses();
    EXPECT_EQ(pids.size(), 1u) << "frpc processes of this agent";
    return pids.empty() ? -1 : pids.front();
  }

  // GET /api/status of the running frpc, with the admin address and password of its file.
  std::string frpcStatusBody() {
    std::string config = contentOf(bed_->data() / "frpc.toml");
    std::smatch port, password;
    std::regex_search(config, port, std::regex(R"(webServer\.port = (\d+))"));
    std::regex_search(config, password, std::regex(R"re(webServer\.password = "([0-9a-f]+)")re"));
    if (port.size() != 2 || password.size() != 2) return "<no admin settings in frpc.toml>";
    return runProgram("/usr/bin/curl",
                      {"-s", "--max-time", "5", "-u", "agent:" + std::string(password[1]),
                       "http://127.0.0.1:" + std::string(port[1]) + "/api/status"})
        .out;
  }

  // The tunnel server's token rotated: frps restarts accepting only the new one, then the
  // management server hands the new one out. A reload would leave frpc logging in with
  // the old token for good; a new frpc logs in with the new one and bytes flow again,
  // the agent itself running on.
  void rotateTheTokenAndRecover(std::chrono::seconds settles) {
    core::Mapping m = startWithOneMapping("rot");
    ASSERT_TRUE(rowsAre({{m.id, kReady}}, settles));
    ASSERT_EQ(roundTrip(remote_, "old token"), "old token");
    long before = theOnlyFrpc();

    const std::string rotated = "rotated-frp-token-0123456789abcdefgh";
    ASSERT_TRUE(frps_->restartWithToken(rotated).ok());
    ASSERT_TRUE(rowsAre({{m.id, kNotLoggedIn}}, settles)) << "frpc still logged in";
    EXPECT_EQ(frpcStatusBody(), "{}");

    core::Snapshot next = tunnelTo("127.0.0.1", bed_->certs().caPem, {m});
    next.token = rotated;
    bed_->script().publish(next);
    ASSERT_TRUE(rowsAre({{m.id, kReady}}, settles));
    EXPECT_EQ(roundTrip(remote_, "with the rotated token"), "with the rotated token");
    EXPECT_NE(theOnlyFrpc(), before) << "the same frpc, still holding the old token";
    EXPECT_FALSE(agent_->waitForExit(0ms).has_value()) << "the agent ended";
    EXPECT_THAT(contentOf(bed_->data() / "frpc.toml"), HasSubstr("auth.token = \"" + rotated + "\"\n"));
  }

  // Whether the running frpc reports the proxy as running within kSettles.
  bool frpcSaysRunning(const std::string& proxy) {
    const std::regex running("\"name\":\"([^\".]*\\.)?" + proxy + "\"[^}]*\"status\":\"running\"");
    return waitUntil([&] { return std::regex_search(frpcStatusBody(), running); }, kSettles, 200ms);
  }

  std::unique_ptr<AgentTestBed> bed_;
  TempDir frpsDir_;
  EchoServer echo_;
  std::uint16_t remote_ = freeLoopbackPort();
  RealFrp frp_;
  AgentLaunch launch_;
  std::string frpc_;  // as the agent names it
  std::unique_ptr<FrpsServer> frps_;
  std::unique_ptr<RunningAgent> agent_;
  std::string port_;
};

// The file real frpc was given, written out here independently of the agent's renderer.
std::string expectedConfig(const fs::path& data, const std::string& adminPort,
                           const std::string& adminPassword, const std::vector<core::Mapping>& enabled) {
  std::string text =
      "serverAddr = \"127.0.0.1\"\n"
      "serverPort = 7000\n"
      "user = \"" +
      kTestDeviceID +
      "\"\n"
      "loginFailExit = false\n"
      "auth.method = \"token\"\n"
      "auth.token = \"" +
      kTestFrpToken +
      "\"\n"
      "metadatas.device_key = \"" +
      kTestDeviceToken +
      "\"\n"
      "transport.tls.enable = true\n"
      "transport.tls.trustedCaFile = \"" +
      (data / "ca.crt").string() +
      "\"\n"
      "transport.tls.serverName = \"127.0.0.1\"\n"
      "webServer.addr = \"127.0.0.1\"\n"
      "webServer.port = " +
      adminPort +
      "\n"
      "webServer.user = \"agent\"\n"
      "webServer.password = \"" +
      adminPassword +
      "\"\n"
      "log.to = \"" +
      (data / "frpc.log").string() +
      "\"\n"
      "log.level = \"info\"\n"
      "log.maxDays = 3\n"
      "log.disablePrintColor = true\n"
      "transport.heartbeatInterval = 5\n"
      "transport.heartbeatTimeout = 12\n";
  for (const core::Mapping& m : enabled) {
    text += "\n[[proxies]]\nname = \"" + m.id + "\"\ntype = \"tcp\"\nlocalIP = \"" + m.target +
            "\"\nlocalPort = " + std::to_string(m.local) + "\nremotePort = " + std::to_string(m.remote) +
            "\nmetadatas.revision = \"" + std::to_string(m.version) + "\"\n";
  }
  return text;
}

TEST_F(AgentWithRealFrp, BytesFlowThroughFrpsAndTheMappingIsReady) {
  core::Mapping web = testMapping("web", echo_.port(), remote_);
  web.version = 7;
  core::Mapping off = testMapping("off", 9, 9);  // disabled: neither checked nor written
  off.enabled = false;
  off.target = "8.8.8.8";
  publish({web, off});
  startAgent();

  ASSERT_TRUE(rowsAre({{web.id, kReady}, {off.id, {"disabled", ""}}}));
  EXPECT_EQ(roundTrip(remote_, "bytes through frps and frpc"), "bytes through frps and frpc");
  EXPECT_EQ(bed_->script().lastReport(), (Rows{{web.id, kReady}, {off.id, {"disabled", ""}}}));

  fs::path config = bed_->data() / "frpc.toml";
  std::string text = contentOf(config);
  std::smatch port, password;
  ASSERT_TRUE(std::regex_search(text, port, std::regex(R"(\nwebServer\.port = (\d+)\n)")));
  ASSERT_TRUE(std::regex_search(text, password,
                                std::regex(R"re(\nwebServer\.password = "([0-9a-f]{48})"\n)re")));
  EXPECT_EQ(text, expectedConfig(bed_->data(), port[1], password[1], {web}));
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(contentOf(bed_->data() / "ca.crt"), bed_->certs().caPem);
  EXPECT_FALSE(fs::exists(bed_->data() / "frpc.toml.next.toml"));
  theOnlyFrpc();
}

TEST_F(AgentWithRealFrp, NewRevisionIsReloadedIntoTheSameFrpc) {
  std::uint16_t portA = remote_, portB = freeLoopbackPort(), portC = freeLoopbackPort();
  core::Mapping a = testMapping("a", echo_.port(), portA), b = testMapping("b", echo_.port(), portB);
  publish({a, b});
  startAgent();
  ASSERT_TRUE(rowsAre({{a.id, kReady}, {b.id, kReady}}));
  long before = theOnlyFrpc();
  ASSERT_EQ(roundTrip(portA, "a"), "a");

  core::Mapping c = testMapping("c", echo_.port(), portC);
  publish({b, c});  // a removed, c added, b unchanged
  ASSERT_TRUE(rowsAre({{b.id, kReady}, {c.id, kReady}}));
  EXPECT_EQ(theOnlyFrpc(), before) << "the new revision restarted frpc instead of reloading it";
  EXPECT_EQ(roundTrip(portC, "via the new mapping"), "via the new mapping");
  EXPECT_EQ(roundTrip(portB, "via the kept mapping"), "via the kept mapping");
  EXPECT_THAT(roundTrip(portA, "x"), HasSubstr("<connect:")) << "the removed mapping still listens";
}

TEST_F(AgentWithRealFrp, StoppedTargetIsTargetDownUntilItIsBack) {
  core::Mapping m = startWithOneMapping("t");
  ASSERT_TRUE(rowsAre({{m.id, kReady}}));

  echo_.stop();
  ASSERT_TRUE(rowsAre({{m.id, {"target_down", kTargetDown}}}));
  EXPECT_EQ(bed_->script().lastReport(), (Rows{{m.id, {"target_down", kTargetDown}}}));
  EXPECT_EQ(roundTrip(remote_, "nobody home"), "");  // frps accepts, the target does not

  ASSERT_TRUE(echo_.start().ok());
  ASSERT_TRUE(rowsAre({{m.id, kReady}}));
  EXPECT_EQ(roundTrip(remote_, "back"), "back");
}

TEST_F(AgentWithRealFrp, TwoMappingsOnOneRemotePortShowFrpcsError) {
  core::Mapping first = testMapping("one", echo_.port(), remote_);
  core::Mapping second = testMapping("two", echo_.port(), remote_);
  publish({first, second});
  startAgent();

  // frpc starts its proxies in no fixed order: whichever asks second gets frps's refusal.
  const Row refused{"error", "port already used"};
  ASSERT_TRUE(waitForRows(
      port_,
      [&](const Rows& seen) {
        return seen == Rows{{first.id, kReady}, {second.id, refused}} ||
               seen == Rows{{first.id, refused}, {second.id, kReady}};
      },
      kSettles, [this] { return agent_->lines(); }));
  EXPECT_EQ(roundTrip(remote_, "the winner carries bytes"), "the winner carries bytes");
  EXPECT_FALSE(agent_->waitForLine("FRP configuration update", 0ms)) << "verify refused the file";
  EXPECT_FALSE(agent_->waitForExit(0ms).has_value()) << "the agent ended";
  theOnlyFrpc();
}

TEST_F(AgentWithRealFrp, TunnelServerGoneShowsPendingAndFrpcFindsItAgain) {
  core::Mapping m = startWithOneMapping("s");
  ASSERT_TRUE(rowsAre({{m.id, kReady}}));
  long frpc = theOnlyFrpc();

  frps_->stop();
  // Not logged in: frpc answers {} and every enabled mapping is pending, saying why.
  ASSERT_TRUE(rowsAre({{m.id, kNotLoggedIn}}));
  EXPECT_EQ(frpcStatusBody(), "{}");
  EXPECT_TRUE(processRuns(frpc)) << "frpc gave up without its server";

  ASSERT_TRUE(frps_->start().ok());
  // frpc retries by itself (after 2, 5, 10, then every 20 s); the agent does nothing.
  ASSERT_TRUE(rowsAre({{m.id, kReady}}, 60s));
  EXPECT_EQ(theOnlyFrpc(), frpc);
  EXPECT_EQ(roundTrip(remote_, "reconnected"), "reconnected");
}

TEST_F(AgentWithRealFrp, RotatedTokenReachesANewFrpc) { rotateTheTokenAndRecover(kSettles); }

// A tunnel server that goes silent (frozen: its connections stay open, nothing answers)
// is noticed by frpc's own heartbeat; the rows then say frpc is not logged in.
TEST_F(AgentWithRealFrp, SilentTunnelServerShowsNotLoggedInAndIsFoundAgain) {
  core::Mapping m = startWithOneMapping("q");
  ASSERT_TRUE(rowsAre({{m.id, kReady}}));
  long frpc = theOnlyFrpc();

  frps_->freeze();
  auto frozen = std::chrono::steady_clock::now();
  ASSERT_TRUE(rowsAre({{m.id, kNotLoggedIn}}, 60s));
  auto shown =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - frozen);
  RecordProperty("silent_server_shown_ms", std::to_string(shown.count()));
  std::cout << "silent tunnel server shown on the dashboard after " << shown.count() << " ms\n";

  frps_->thaw();
  ASSERT_TRUE(rowsAre({{m.id, kReady}}, 90s));
  EXPECT_EQ(theOnlyFrpc(), frpc);
  EXPECT_EQ(roundTrip(remote_, "after the silence"), "after the silence");
}

TEST_F(AgentWithRealFrp, FrpcKilledFromOutsideIsStartedAgain) {
  core::Mapping m = startWithOneMapping("k");
  ASSERT_TRUE(rowsAre({{m.id, kReady}}));
  long first = theOnlyFrpc();

  killProcess(first);
  ASSERT_TRUE(waitUntilGone(first, 5s));
  std::vector<long> now;
  waitUntil([&] { return !(now = frpcProcesses()).empty(); }, kSettles, 100ms);
  ASSERT_EQ(now.size(), 1u) << "no new frpc";
  EXPECT_NE(now.front(), first);
  EXPECT_TRUE(agent_->waitForLine("FRP process exited: signal: killed", 5s));
  // The dashboard may still show the old frpc's "ready" for a moment: bytes flow once the
  // new frpc itself says its proxy runs, and the agent then reports it ready.
  ASSERT_TRUE(frpcSaysRunning(m.id)) << frpcStatusBody();
  ASSERT_TRUE(rowsAre({{m.id, kReady}}));
  EXPECT_EQ(roundTrip(remote_, "after the restart"), "after the restart");
}

TEST_F(AgentWithRealFrp, SigkilledAgentTakesItsFrpcAlong) {
  core::Mapping m = startWithOneMapping("x");
  ASSERT_TRUE(rowsAre({{m.id, kReady}}));
  long frpc = theOnlyFrpc();

  agent_->kill();
  EXPECT_TRUE(waitUntilGone(frpc, 5s)) << "frpc outlived the agent";
}

// The Windows agent under Wine, driving the real frpc.exe through the same Linux frps.
// The prefix trusts the test bed's CA, which it reaches as "localhost" (Wine's WinHTTP
// checks an IP address against no certificate entry).
class WindowsAgentWithRealFrp : public AgentWithRealFrp {
 protected:
  void SetUp() override {
    auto windows = findWindowsBuild();
    if (!windows.ok()) GTEST_SKIP() << windows.error().message();
    AgentWithRealFrp::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    launch_ = windowsAgent(*windows);
    frpc_ = windowsPath(frp_.frpc.parent_path() / "frpc.exe");
    ASSERT_TRUE(trustInWine(*windows, bed_->certs().caFile).ok());
  }

  // The prefix trusts the CA: no SSL_CERT_FILE.
  EnvironmentChanges agentEnvironment() override { return directConnections(); }

  std::string serverURL() override {
    return "https://localhost:" + std::to_string(bed_->server().port());
  }
};

TEST_F(WindowsAgentWithRealFrp, BytesFlowThroughFrpsAndFrpcExe) {
  core::Mapping m = startWithOneMapping("win");
  ASSERT_TRUE(rowsAre({{m.id, kReady}}, 60s));
  EXPECT_EQ(roundTrip(remote_, "through frpc.exe"), "through frpc.exe");
  EXPECT_EQ(bed_->script().lastReport(), (Rows{{m.id, kReady}}));
  EXPECT_THAT(contentOf(bed_->data() / "frpc.toml"),
              HasSubstr("transport.tls.trustedCaFile = \"" +
                        doubledBackslashes(windowsPath(bed_->data() / "ca.crt")) + "\"\n"));
}

TEST_F(WindowsAgentWithRealFrp, RotatedTokenReachesANewFrpcExe) { rotateTheTokenAndRecover(60s); }

TEST_F(WindowsAgentWithRealFrp, SigkilledAgentTakesItsFrpcExeAlong) {
  core::Mapping m = startWithOneMapping("wink");
  ASSERT_TRUE(rowsAre({{m.id, kReady}}, 60s));
  long frpc = theOnlyFrpc();

  agent_->kill();  // the job object's last handle goes with the process
  EXPECT_TRUE(waitUntilGone(frpc, 10s)) << "frpc.exe outlived the agent";
}

}  // namespace
}  // namespace mossgate::testing
