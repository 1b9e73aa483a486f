// The built agent with the real frpc against a real frps, all on 127.0.0.1: bytes
// through the tunnel, reloads, targets and tunnel server going away and coming back,
// frpc and the agent killed. The management server is the mock, which answers each
// report with rows made from the reported results, as the real server does.
//
// frps listens on 127.0.0.1:7000, so these tests run one at a time (ctest resource lock).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/records.h"
#include "fixtures/echo_server.h"
#include "fixtures/file_text.h"
#include "fixtures/frpc_standin.h"
#include "fixtures/mock_server.h"
#include "fixtures/processes.h"
#include "fixtures/program_run.h"
#include "fixtures/real_frp.h"
#include "fixtures/running_agent.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_certs.h"

namespace mossgate::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kDeviceID = "0123456789abcdef01234567";
const std::string kDeviceToken(64, 'k');
const std::string kFrpToken = "frp-token-for-tests-0123456789abcdef";  // 36 bytes
const std::string kTargetDown = "Windows 无法连接目标端口";
constexpr auto kSettles = 30s;  // frpc start, login, a report pass and the server's answer

// A 24-byte mapping ID ending in `tag`.
std::string mappingID(const std::string& tag) { return std::string(24 - tag.size(), 'm') + tag; }

core::Mapping mapping(const std::string& tag, std::uint16_t local, std::uint16_t remote) {
  core::Mapping m;
  m.id = mappingID(tag);
  m.device = kDeviceID;
  m.name = "mapping " + tag;
  m.target = "127.0.0.1";
  m.local = local;
  m.remote = remote;
  m.source = "test";
  m.enabled = true;
  m.version = 1;
  return m;
}

struct Row {
  std::string status;
  std::string message;
  bool operator==(const Row&) const = default;
};
using Rows = std::map<std::string, Row>;  // by mapping ID
const Row kReady{"ready", ""};

std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << "{" << row.status << ", \"" << row.message << "\"}";
}

class AgentWithRealFrp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto frp = findRealFrp();
    if (!frp.ok()) GTEST_SKIP() << frp.error().message();
    frp_ = *frp;
    auto certs = makeTestCertificates(certDir_.path());
    ASSERT_TRUE(certs.ok()) << certs.error().message();
    certs_ = *certs;
    auto frps = FrpsServer::start(frp_, frpsDir_.path(), kFrpToken, certs_);
    ASSERT_TRUE(frps.ok()) << frps.error().message();
    frps_ = std::move(*frps);
    auto server = MockServer::start();
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    server_->setHandler([this](const RecordedRequest& r) { return answer(r); });
    std::ofstream(data_.path() / "device.json", std::ios::binary)
        << core::json::encodeIndented(core::Credentials{kDeviceID, kDeviceToken});
  }

  // The next configuration the server hands out.
  void publish(std::vector<core::Mapping> mappings) {
    std::lock_guard lock(mu_);
    snapshot_.revision += 1;
    snapshot_.alias = "real-peers";
    snapshot_.host = "127.0.0.1";
    snapshot_.port = kFrpsPort;
    snapshot_.token = kFrpToken;
    snapshot_.ca = certs_.caPem;
    snapshot_.mappings = std::move(mappings);
  }

  // One mapping from the remote port to the echo target, published before the agent starts.
  core::Mapping startWithOneMapping(const std::string& tag) {
    core::Mapping m = mapping(tag, echo_.port(), remote_);
    publish({m});
    startAgent();
    return m;
  }

  void startAgent() {
    agent_ = std::make_unique<RunningAgent>(
        MOSSGATE_CLIENT_EXE,
        std::vector<std::string>{"run", "-data", data_.path().string(), "-server", server_->url(),
                                 "-listen", "127.0.0.1:0", "-frpc", frp_.frpc.string()},
        EnvironmentChanges{{"SSL_CERT_FILE", server_->caFile().string()},
                           {"HTTPS_PROXY", std::nullopt},
                           {"https_proxy", std::nullopt}});
    auto line = agent_->waitForLine("Client dashboard:", 10s);
    ASSERT_TRUE(line) << "the agent did not start";
    port_ = dashboardPort(*line);
  }

  // The dashboard's rows by mapping ID, from GET /status.
  Rows rows() {
    ProgramRun r = runProgram("/usr/bin/curl",
                              {"-s", "--max-time", "5", "http://127.0.0.1:" + port_ + "/status"});
    Rows rows;
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(r.out, ec);
    if (ec || !doc.is_object() || !doc.as_object().contains("mappings")) return rows;
    for (const auto& entry : doc.at("mappings").as_array()) {
      const auto& row = entry.as_object();
      std::string message = row.contains("message") ? std::string(row.at("message").as_string()) : "";
      rows[std::string(row.at("id").as_string())] = {std::string(row.at("status").as_string()),
                                                     message};
    }
    return rows;
  }

  // Waits until the dashboard shows exactly the rows of `wanted`.
  ::testing::AssertionResult waitForRows(const Rows& wanted, std::chrono::seconds timeout = kSettles) {
    return waitForRows([&](const Rows& seen) { return seen == wanted; }, timeout);
  }

  ::testing::AssertionResult waitForRows(const std::function<bool(const Rows&)>& wanted,
                                         std::chrono::seconds timeout = kSettles) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    Rows seen;
    do {
      seen = rows();
      if (wanted(seen)) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    std::ostringstream out;
    out << "rows after " << timeout.count() << " s:";
    for (const auto& [id, row] : seen) out << " " << id << "=" << row;
    for (const std::string& line : agent_->lines()) out << "\n  agent: " << line;
    return ::testing::AssertionFailure() << out.str();
  }

  // The frpc processes that run this agent's configuration.
  std::vector<long> frpcProcesses() {
    return processesRunning({frp_.frpc.string(), "-c", (data_.path() / "frpc.toml").string()});
  }

  long theOnlyFrpc() {
    std::vector<long> pids = frpcProcesses();
    EXPECT_EQ(pids.size(), 1u) << "frpc processes of this agent";
    return pids.empty() ? -1 : pids.front();
  }

  // The last results the agent reported, by mapping ID.
  Rows lastReport() {
    std::lock_guard lock(mu_);
    Rows results;
    if (reports_.empty()) return results;
    for (const auto& r : reports_.back().results) results[r.id] = {r.status, r.message};
    return results;
  }

  // GET /api/status of the running frpc, with the admin address and password of its file.
  std::string frpcStatusBody() {
    std::string config = contentOf(data_.path() / "frpc.toml");
    std::smatch port, password;
    std::regex_search(config, port, std::regex(R"(webServer\.port = (\d+))"));
    std::regex_search(config, password, std::regex(R"re(webServer\.password = "([0-9a-f]+)")re"));
    if (port.size() != 2 || password.size() != 2) return "<no admin settings in frpc.toml>";
    return runProgram("/usr/bin/curl", {"-s", "--max-time", "5", "-u", "agent:" + std::string(password[1]),
                                        "http://127.0.0.1:" + std::string(port[1]) + "/api/status"})
        .out;
  }

  TempDir data_, certDir_, frpsDir_;
  EchoServer echo_;
  std::uint16_t remote_ = freeLoopbackPort();
  RealFrp frp_;
  TestCertificates certs_;
  std::unique_ptr<FrpsServer> frps_;
  std::unique_ptr<MockServer> server_;
  std::unique_ptr<RunningAgent> agent_;
  std::string port_;

 private:
  // The management server: the current Snapshot for a poll that asks after an older
  // revision (held briefly otherwise), and rows made from each report's results.
  MockResponse answer(const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    if (r.path == "/api/device/config") {
      std::smatch after;
      std::regex_search(r.target, after, std::regex(R"(after=(\d+))"));
      std::uint64_t known = after.size() == 2 ? std::stoull(after[1]) : 0;
      if (snapshot_.revision > known) return MockResponse::json(200, core::json::encode(snapshot_));
      return MockResponse{.status = 204, .delay = 300ms};
    }
    if (r.path == "/api/device/report") {
      core::Report report;
      if (!core::json::decode(r.body, report).ok()) return MockResponse::json(400, "{}");
      reports_.push_back(report);
      std::vector<core::View> views;
      for (const core::Mapping& m : snapshot_.mappings) {
        for (const core::MappingResult& result : report.results) {
          if (result.id != m.id || report.revision != snapshot_.revision) continue;
          core::View view;
          view.mapping = m;
          view.status = result.status;
          view.message = result.message;
          views.push_back(std::move(view));
        }
      }
      return MockResponse::json(200, core::json::encode(views));
    }
    return MockResponse::json(404, R"({"error":"not found"})");
  }

  std::mutex mu_;
  core::Snapshot snapshot_;
  std::vector<core::Report> reports_;
};

// The file real frpc was given, written out here independently of the agent's renderer.
std::string expectedConfig(const fs::path& data, const std::string& adminPort,
                           const std::string& adminPassword, const std::vector<core::Mapping>& enabled) {
  std::string text =
      "serverAddr = \"127.0.0.1\"\n"
      "serverPort = 7000\n"
      "user = \"" + kDeviceID + "\"\n"
      "loginFailExit = false\n"
      "auth.method = \"token\"\n"
      "auth.token = \"" + kFrpToken + "\"\n"
      "metadatas.device_key = \"" + kDeviceToken + "\"\n"
      "transport.tls.enable = true\n"
      "transport.tls.trustedCaFile = \"" + (data / "ca.crt").string() + "\"\n"
      "transport.tls.serverName = \"127.0.0.1\"\n"
      "webServer.addr = \"127.0.0.1\"\n"
      "webServer.port = " + adminPort + "\n"
      "webServer.user = \"agent\"\n"
      "webServer.password = \"" + adminPassword + "\"\n"
      "log.to = \"" + (data / "frpc.log").string() + "\"\n"
      "log.level = \"info\"\n"
      "log.maxDays = 3\n"
      "log.disablePrintColor = true\n";
  for (const core::Mapping& m : enabled) {
    text += "\n[[proxies]]\nname = \"" + m.id + "\"\ntype = \"tcp\"\nlocalIP = \"" + m.target +
            "\"\nlocalPort = " + std::to_string(m.local) + "\nremotePort = " +
            std::to_string(m.remote) + "\nmetadatas.revision = \"" + std::to_string(m.version) +
            "\"\n";
  }
  return text;
}

TEST_F(AgentWithRealFrp, BytesFlowThroughFrpsAndTheMappingIsReady) {
  core::Mapping web = mapping("web", echo_.port(), remote_);
  web.version = 7;
  core::Mapping off = mapping("off", 9, 9);  // disabled: neither checked nor written
  off.enabled = false;
  off.target = "8.8.8.8";
  publish({web, off});
  startAgent();

  ASSERT_TRUE(waitForRows({{web.id, kReady}, {off.id, {"disabled", ""}}}));
  EXPECT_EQ(roundTrip(remote_, "bytes through frps and frpc"), "bytes through frps and frpc");
  EXPECT_EQ(lastReport(), (Rows{{web.id, kReady}, {off.id, {"disabled", ""}}}));

  fs::path config = data_.path() / "frpc.toml";
  std::string text = contentOf(config);
  std::smatch port, password;
  ASSERT_TRUE(std::regex_search(text, port, std::regex(R"(\nwebServer\.port = (\d+)\n)")));
  ASSERT_TRUE(std::regex_search(text, password, std::regex(R"re(\nwebServer\.password = "([0-9a-f]{48})"\n)re")));
  EXPECT_EQ(text, expectedConfig(data_.path(), port[1], password[1], {web}));
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(contentOf(data_.path() / "ca.crt"), certs_.caPem);
  EXPECT_FALSE(fs::exists(data_.path() / "frpc.toml.next.toml"));
  theOnlyFrpc();
}

TEST_F(AgentWithRealFrp, NewRevisionIsReloadedIntoTheSameFrpc) {
  std::uint16_t portA = remote_, portB = freeLoopbackPort(), portC = freeLoopbackPort();
  core::Mapping a = mapping("a", echo_.port(), portA), b = mapping("b", echo_.port(), portB);
  publish({a, b});
  startAgent();
  ASSERT_TRUE(waitForRows({{a.id, kReady}, {b.id, kReady}}));
  long before = theOnlyFrpc();
  ASSERT_EQ(roundTrip(portA, "a"), "a");

  core::Mapping c = mapping("c", echo_.port(), portC);
  publish({b, c});  // a removed, c added, b unchanged
  ASSERT_TRUE(waitForRows({{b.id, kReady}, {c.id, kReady}}));
  EXPECT_EQ(theOnlyFrpc(), before) << "the new revision restarted frpc instead of reloading it";
  EXPECT_EQ(roundTrip(portC, "via the new mapping"), "via the new mapping");
  EXPECT_EQ(roundTrip(portB, "via the kept mapping"), "via the kept mapping");
  EXPECT_THAT(roundTrip(portA, "x"), HasSubstr("<connect:")) << "the removed mapping still listens";
}

TEST_F(AgentWithRealFrp, StoppedTargetIsTargetDownUntilItIsBack) {
  core::Mapping m = startWithOneMapping("t");
  ASSERT_TRUE(waitForRows({{m.id, kReady}}));

  echo_.stop();
  ASSERT_TRUE(waitForRows({{m.id, {"target_down", kTargetDown}}}));
  EXPECT_EQ(lastReport(), (Rows{{m.id, {"target_down", kTargetDown}}}));
  EXPECT_EQ(roundTrip(remote_, "nobody home"), "");  // frps accepts, the target does not

  ASSERT_TRUE(echo_.start().ok());
  ASSERT_TRUE(waitForRows({{m.id, kReady}}));
  EXPECT_EQ(roundTrip(remote_, "back"), "back");
}

TEST_F(AgentWithRealFrp, TwoMappingsOnOneRemotePortShowFrpcsError) {
  core::Mapping first = mapping("one", echo_.port(), remote_);
  core::Mapping second = mapping("two", echo_.port(), remote_);
  publish({first, second});
  startAgent();

  // frpc starts its proxies in no fixed order: whichever asks second gets frps's refusal.
  const Row refused{"error", "port already used"};
  ASSERT_TRUE(waitForRows([&](const Rows& seen) {
    return seen == Rows{{first.id, kReady}, {second.id, refused}} ||
           seen == Rows{{first.id, refused}, {second.id, kReady}};
  }));
  EXPECT_EQ(roundTrip(remote_, "the winner carries bytes"), "the winner carries bytes");
  EXPECT_FALSE(agent_->waitForLine("FRP configuration update", 0ms)) << "verify refused the file";
  EXPECT_FALSE(agent_->waitForExit(0ms).has_value()) << "the agent ended";
  theOnlyFrpc();
}

TEST_F(AgentWithRealFrp, TunnelServerGoneShowsPendingAndFrpcFindsItAgain) {
  core::Mapping m = startWithOneMapping("s");
  ASSERT_TRUE(waitForRows({{m.id, kReady}}));
  long frpc = theOnlyFrpc();

  frps_->stop();
  // Not logged in: frpc answers {} and every enabled mapping is pending.
  ASSERT_TRUE(waitForRows({{m.id, {"pending", ""}}}));
  EXPECT_EQ(frpcStatusBody(), "{}");
  EXPECT_TRUE(processRuns(frpc)) << "frpc gave up without its server";

  ASSERT_TRUE(frps_->start().ok());
  // frpc retries by itself (after 2, 5, 10, then every 20 s); the agent does nothing.
  ASSERT_TRUE(waitForRows({{m.id, kReady}}, 60s));
  EXPECT_EQ(theOnlyFrpc(), frpc);
  EXPECT_EQ(roundTrip(remote_, "reconnected"), "reconnected");
}

TEST_F(AgentWithRealFrp, FrpcKilledFromOutsideIsStartedAgain) {
  core::Mapping m = startWithOneMapping("k");
  ASSERT_TRUE(waitForRows({{m.id, kReady}}));
  long first = theOnlyFrpc();

  killProcess(first);
  ASSERT_TRUE(waitUntilGone(first, 5s));
  auto deadline = std::chrono::steady_clock::now() + kSettles;
  std::vector<long> now;
  while ((now = frpcProcesses()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(now.size(), 1u) << "no new frpc";
  EXPECT_NE(now.front(), first);
  EXPECT_TRUE(agent_->waitForLine("FRP process exited: signal: killed", 5s));
  // The proxy may show "pending" for a moment; bytes flow once the new frpc logged in.
  ASSERT_TRUE(waitForRows({{m.id, kReady}}));
  EXPECT_EQ(roundTrip(remote_, "after the restart"), "after the restart");
}

TEST_F(AgentWithRealFrp, SigkilledAgentTakesItsFrpcAlong) {
  core::Mapping m = startWithOneMapping("x");
  ASSERT_TRUE(waitForRows({{m.id, kReady}}));
  long frpc = theOnlyFrpc();

  agent_->kill();
  EXPECT_TRUE(waitUntilGone(frpc, 5s)) << "frpc outlived the agent";
}

}  // namespace
}  // namespace mossgate::testing
