// The built agent on a device host, with the real frpc, against a management server and
// the real frps on hosts of their own, a name server and an HTTP proxy, all test hosts of
// a NetworkLab. Each fault is made between the hosts while a mapping carries bytes;
// each test asserts that the agent sees it and recovers by itself (bytes through the
// tunnel again, the state and the rows right) within generous bounds, and prints the
// times it measured as a row of the table in docs/network-faults.md.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>

#include "client/local_view.h"
#include "fixtures/agent_test_bed.h"
#include "fixtures/dashboard_rows.h"
#include "fixtures/echo_server.h"
#include "fixtures/file_text.h"
#include "fixtures/management_script.h"
#include "fixtures/real_frp.h"
#include "fixtures/running_agent.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait_until.h"
#include "network/lab.h"

namespace mossgate::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kManagementName = "mgmt.mossgate.test";
const std::string kRotatedToken = "frp-token-after-rotation-0123456789ab";
constexpr std::uint16_t kProxyPort = 8888;
constexpr std::uint16_t kFirstRemote = 7101, kSecondRemote = 7102;
// Far above what any fault needs (frpc retries its login at most every 20 s; a poll is
// given up after 22 s), so that a loaded machine does not fail the suite.
constexpr auto kBound = 120s;

// Seconds since `start`, as the table shows them.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Polls `condition` until it holds; the seconds it took, nothing after `timeout`.
std::optional<double> waitFor(const std::function<bool()>& condition, std::chrono::seconds timeout) {
  const auto start = Clock::now();
  if (!waitUntil(condition, timeout, 250ms)) return std::nullopt;
  return secondsSince(start);
}

std::string shown(const std::optional<double>& seconds) {
  if (!seconds) return "-";
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << *seconds << " s";
  return text.str();
}

// A bind mount over one of the machine's files, private to the lab's mount namespace.
class FileOver {
 public:
  FileOver(const fs::path& source, const fs::path& target) : target_(target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      throw std::runtime_error("cannot mount over " + target.string());
    }
  }
  ~FileOver() { ::umount2(target_.c_str(), MNT_DETACH); }

 private:
  fs::path target_;
};

class NetworkFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = labUnavailable(); !why.empty()) GTEST_SKIP() << why;
    auto frp = findRealFrp();
    if (!frp.ok()) GTEST_SKIP() << frp.error().message();
    frp_ = *frp;

    lab_ = std::make_unique<NetworkLab>();
    device_ = &lab_->addHost("device", 10);
    management_ = &lab_->addHost("mgmt", 2);
    tunnel_ = &lab_->addHost("tunnel", 3);
    names_ = &lab_->addHost("dns", 5);
    proxy_ = &lab_->addHost("proxy", 6);
    lab_->finish();

    // Every program of the lab looks names up through the lab's name server.
    writeText(files_.path() / "hosts", "127.0.0.1 localhost\n");
    writeText(files_.path() / "resolv.conf", "nameserver " + names_->address() + "\n");
    hosts_ = std::make_unique<FileOver>(files_.path() / "hosts", "/etc/hosts");
    resolver_ = std::make_unique<FileOver>(files_.path() / "resolv.conf", "/etc/resolv.conf");
    names_->start(
        "/usr/sbin/dnsmasq",
        {"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--user=root",
         "--bind-interfaces", "--listen-address=" + names_->address(),
         "--pid-file=" + (files_.path() / "dnsmasq.pid").string(), "--log-facility=-", "--log-queries",
         // The lab's domain is the server's own: a type it has no record of (AAAA)
         // is answered "no data", as an authoritative server does.
         "--local=/mossgate.test/", "--host-record=" + kManagementName + "," + management_->address()},
        files_.path() / "dnsmasq.log");

    // The management server listens in its host; its CA signs frps's certificate too.
    std::string error;
    management_->run([&] {
      auto bed = AgentTestBed::start(
          {.address = management_->address(),
           .names = {{kManagementName}, {management_->address(), tunnel_->address()}}});
      if (bed.ok()) {
        bed_ = std::move(*bed);
      } else {
        error = bed.error().message();
      }
    });
    ASSERT_TRUE(bed_) << error;

    startFrps(kTestFrpToken);
    device_->run([&] { echo_ = std::make_unique<EchoServer>(); });
    first_ = testMapping("first", echo_->port(), kFirstRemote);
  }

  void TearDown() override {
    if (!row_.empty() && !HasFailure()) {
      std::cout << "network fault table row: " << row_ << "\n";
      // The test command collects the rows of all the tests into one table.
      if (const char* table = std::getenv("MOSSGATE_FAULT_TABLE"); table && *table) {
        std::ofstream(table, std::ios::app) << row_ << "\n";
      }
    }
    agent_.reset();
    bed_.reset();
    if (device_) device_->run([&] { echo_.reset(); });
    resolver_.reset();
    hosts_.reset();
    lab_.reset();
  }

  void startFrps(const std::string& token) {
    if (frps_) {
      std::error_code ec;
      frps_->terminate(ec);
      frps_->wait(ec);
    }
    const fs::path config = frpsDir_.path() / "frps.toml";
    writeText(config, frpsConfig(tunnel_->address(), token, bed_->certs(), "0.0.0.0"));
    frps_ = tunnel_->start(frp_.frps.string(), {"-c", config.string()}, frpsDir_.path() / "frps.log");
  }

  void publish(std::vector<core::Mapping> mappings, const std::string& token = kTestFrpToken) {
    core::Snapshot snapshot = tunnelTo(tunnel_->address(), bed_->certs().caPem, std::move(mappings));
    snapshot.token = token;
    bed_->script().publish(snapshot);
  }

  // The test bed's environment, and every proxy variable unset that `env` does not set.
  void startAgent(EnvironmentChanges env = {}) {
    for (const auto& [name, value] : withoutAnyProxy(bed_->environment())) env.emplace(name, value);
    // By name only where the case is about names: the other faults are then about the
    // network alone.
    const std::string server = "https://" + (serverByName_ ? kManagementName : management_->address()) +
                               ":" + std::to_string(bed_->server().port());
    agent_ = std::make_unique<RunningAgent>(
        "/usr/bin/nsenter",
        device_->commandLine(MOSSGATE_CLIENT_EXE,
                             {"run", "-data", bed_->dataText(), "-server", server, "-listen",
                              "127.0.0.1:0", "-frpc", frp_.frpc.string()}),
        env);
    auto line = agent_->waitForLine("Client dashboard:", 60s);
    ASSERT_TRUE(line) << "the agent did not start";
    port_ = dashboardPort(*line);
  }

  // The agent as the tests first see it: connected, the mapping ready and carrying bytes.
  void startHealthy() {
    publish({first_});
    startAgent();
    ASSERT_TRUE(waitFor([&] { return healthy({first_}); }, kBound)) << report();
  }

  std::string state() {
    return device_->run([&] { return dashboardState(port_); });
  }
  Rows rows() {
    return device_->run([&] { return dashboardRows(port_); });
  }

  // Bytes sent to the mapping's remote port on the tunnel server come back from the echo
  // target on the device.
  bool carries(const core::Mapping& m) {
    const std::string payload = "through the tunnel to " + m.id;
    return tunnel_->run([&] { return roundTrip(m.remote, payload, 10s); }) == payload;
  }

  bool allReady(const std::vector<core::Mapping>& mappings) {
    Rows wanted;
    for (const core::Mapping& m : mappings) wanted[m.id] = kReady;
    return rows() == wanted;
  }

  bool healthy(const std::vector<core::Mapping>& mappings) {
    if (state() != client::kStateConnected || !allReady(mappings)) return false;
    for (const core::Mapping& m : mappings) {
      if (!carries(m)) return false;
    }
    return true;
  }

  bool someRowNotReady() {
    Rows seen = rows();
    for (const auto& [id, row] : seen) {
      if (row.status != "ready") return true;
    }
    return false;
  }

  // What a failed wait shows: the dashboard, the agent's log, the peers' logs.
  std::string report() {
    std::ostringstream text;
    text << "state: " << state() << "\nrows:";
    for (const auto& [id, row] : rows()) text << " " << id << "=" << row;
    text << "\n/status: "
         << device_
                ->exec("/usr/bin/curl",
                       {"-s", "--max-time", "5", "http://127.0.0.1:" + port_ + "/status"})
                .out;
    text << "\nrequests the management server read: " << bed_->server().requests().size()
         << ", connections it accepted: " << bed_->server().connectionsAccepted();
    text << "\nagent log:\n";
    if (agent_) {
      for (const std::string& line : agent_->lines()) text << "  " << line << "\n";
    }
    text << "frpc.log (tail):\n"
         << tail(contentOf(bed_->data() / "frpc.log")) << "frps.log (tail):\n"
         << tail(contentOf(frpsDir_.path() / "frps.log")) << "name server (tail):\n"
         << tail(contentOf(files_.path() / "dnsmasq.log"));
    return text.str();
  }

  static std::string tail(const std::string& text) {
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
  }

  void record(const std::string& fault, const std::optional<double>& detection,
              const std::optional<double>& recovery) {
    row_ = "| " + fault + " | " + shown(detection) + " | " + shown(recovery) + " |";
  }

  TempDir frpsDir_, files_;
  RealFrp frp_;
  std::unique_ptr<NetworkLab> lab_;
  Host *device_ = nullptr, *management_ = nullptr, *tunnel_ = nullptr, *names_ = nullptr,
       *proxy_ = nullptr;
  std::unique_ptr<FileOver> hosts_, resolver_;
  boost::process::child* frps_ = nullptr;
  std::unique_ptr<AgentTestBed> bed_;
  std::unique_ptr<EchoServer> echo_;
  std::unique_ptr<RunningAgent> agent_;
  core::Mapping first_;
  std::string port_;
  std::string row_;
  bool serverByName_ = false;
};

// A partition between the device and one of its servers: seen, lifted, recovered from.
struct Partition {
  const char* name;
  bool tunnel;  // the tunnel server, else the management server
  bool reset;   // TCP resets, else silence
};

void PrintTo(const Partition& fault, std::ostream* out) { *out << fault.name; }

class PartitionFaults : public NetworkFaults, public ::testing::WithParamInterface<Partition> {};

TEST_P(PartitionFaults, AreSeenAndRecoveredFrom) {
  const Partition fault = GetParam();
  ASSERT_NO_FATAL_FAILURE(startHealthy());
  Host& server = fault.tunnel ? *tunnel_ : *management_;

  const auto start = Clock::now();
  if (fault.reset) {
    lab_->resetBetween(*device_, server);
  } else {
    lab_->silence(*device_, server);
  }
  std::optional<double> detection;
  if (fault.tunnel) {
    // frpc loses its server: its rows stop being ready; the management channel is fine.
    detection = waitFor([&] { return someRowNotReady(); }, kBound);
    ASSERT_TRUE(detection) << "the tunnel's loss was never shown\n" << report();
    EXPECT_EQ(state(), client::kStateConnected);
  } else {
    // The agent stops hearing the server (the state leaves "connected"); the tunnel keeps
    // carrying bytes meanwhile.
    detection = waitFor([&] { return state() != client::kStateConnected; }, kBound);
    ASSERT_TRUE(detection) << "the management server's loss was never shown\n" << report();
    EXPECT_TRUE(carries(first_)) << "the tunnel stopped with the management channel";
  }

  lab_->heal();
  const auto healed = Clock::now();
  std::optional<double> recovery = waitFor([&] { return healthy({first_}); }, kBound);
  ASSERT_TRUE(recovery) << "no recovery after the partition was lifted\n" << report();
  record(fault.name, detection, secondsSince(healed));
  (void)start;
}

INSTANTIATE_TEST_SUITE_P(Lab, PartitionFaults,
                         ::testing::Values(Partition{"management server silent", false, false},
                                           Partition{"management server resets", false, true},
                                           Partition{"tunnel server silent", true, false},
                                           Partition{"tunnel server resets", true, true}),
                         [](const ::testing::TestParamInfo<Partition>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

// A network that is slow or lossy but up: the agent keeps working through it, and a new
// mapping published meanwhile comes up and carries bytes.
struct Degradation {
  const char* name;
  int lossPercent;
  int delayMs;
};

void PrintTo(const Degradation& fault, std::ostream* out) { *out << fault.name; }

class DegradedNetwork : public NetworkFaults, public ::testing::WithParamInterface<Degradation> {};

TEST_P(DegradedNetwork, StillCarriesANewMapping) {
  const Degradation fault = GetParam();
  ASSERT_NO_FATAL_FAILURE(startHealthy());
  if (fault.lossPercent > 0) lab_->loss(*device_, fault.lossPercent);
  if (fault.delayMs > 0) {
    core::Status delayed = lab_->delay(*device_, fault.delayMs);
    ASSERT_TRUE(delayed.ok()) << delayed.error().message();
  }
  const auto start = Clock::now();
  core::Mapping second = testMapping("second", echo_->port(), kSecondRemote);
  publish({first_, second});
  std::optional<double> working = waitFor([&] { return healthy({first_, second}); }, kBound);
  ASSERT_TRUE(working) << "the new mapping did not come up through the degraded network\n" << report();
  if (fault.delayMs > 0) {
    // The delay is real: one round trip through the tunnel takes at least two crossings of
    // the device's link each way.
    const auto sent = Clock::now();
    ASSERT_TRUE(carries(second));
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(2 * fault.delayMs));
  }
  record(fault.name, std::nullopt, secondsSince(start));
}

INSTANTIATE_TEST_SUITE_P(Lab, DegradedNetwork,
                         ::testing::Values(Degradation{"30% loss", 30, 0},
                                           Degradation{"300 ms delay", 0, 300}),
                         [](const ::testing::TestParamInfo<Degradation>& info) {
                           return info.param.lossPercent > 0 ? std::string("Loss30")
                                                             : std::string("Delay300");
                         });

// The name servers stop answering while the management server closes the agent's
// connections, as servers do with idle ones: the agent must look the server up again.
TEST_F(NetworkFaults, SilentNameServersAreSeenAndRecoveredFrom) {
  serverByName_ = true;
  ASSERT_NO_FATAL_FAILURE(startHealthy());
  ASSERT_TRUE(names_
                  ->nft("table inet silent {\n chain input {\n"
                        "  type filter hook input priority 0; policy accept;\n"
                        "  udp dport 53 drop\n  tcp dport 53 drop\n }\n}\n")
                  .ok());
  bed_->server().closeConnections();
  std::optional<double> detection = waitFor([&] { return state() != client::kStateConnected; }, kBound);
  ASSERT_TRUE(detection) << "lookups that never end were never shown\n" << report();
  // frpc reaches its server by address: the tunnel is unaffected.
  EXPECT_TRUE(carries(first_));

  ASSERT_TRUE(names_->exec("/usr/sbin/nft", {"delete", "table", "inet", "silent"}).exitCode == 0);
  const auto healed = Clock::now();
  ASSERT_TRUE(waitFor([&] { return healthy({first_}); }, kBound)) << report();
  record("name servers silent", detection, secondsSince(healed));
}

// The device gets another address (a new DHCP lease, another network): every connection
// it had is dead without a word, and it must connect again from the new one.
TEST_F(NetworkFaults, ChangedDeviceAddressIsRecoveredFrom) {
  ASSERT_NO_FATAL_FAILURE(startHealthy());
  const auto moved = Clock::now();
  ASSERT_TRUE(lab_->moveAddress(*device_).ok());
  // Until frpc logs in again from the new address, frps cannot reach the device.
  std::optional<double> lost = waitFor([&] { return !carries(first_); }, 30s);
  EXPECT_TRUE(lost) << "the tunnel still carried bytes to the old address";
  ASSERT_TRUE(waitFor([&] { return healthy({first_}); }, kBound)) << report();
  record("device address changed", lost, secondsSince(moved));
}

// The server rotates the frp token: frps accepts only the new one, and the configuration
// carries it. frpc must log in again with it.
TEST_F(NetworkFaults, RotatedTokenIsUsedForTheNextLogin) {
  ASSERT_NO_FATAL_FAILURE(startHealthy());
  const auto rotated = Clock::now();
  startFrps(kRotatedToken);
  publish({first_}, kRotatedToken);
  std::optional<double> detection =
      waitFor([&] { return someRowNotReady() || !carries(first_); }, kBound);
  ASSERT_TRUE(waitFor([&] { return healthy({first_}); }, kBound))
      << "frpc did not log in with the new token\n"
      << report();
  record("frp token rotated", detection, secondsSince(rotated));
}

// Only a proxy leads out of the device's network: the management channel and the tunnel
// both go through it (HTTPS_PROXY), and nothing reaches the servers directly.
TEST_F(NetworkFaults, ProxyOnlyNetworkCarriesBothChannels) {
  lab_->silence(*device_, *management_);
  lab_->silence(*device_, *tunnel_);
  const fs::path config = files_.path() / "tinyproxy.conf";
  writeText(config, "Port " + std::to_string(kProxyPort) + "\nListen " + proxy_->address() +
                        "\nTimeout 600\nAllow 198.18.0.0/24\nLogLevel Connect\n");
  proxy_->start("/usr/bin/tinyproxy", {"-d", "-c", config.string()}, files_.path() / "tinyproxy.log");
  const std::string proxyURL = "http://" + proxy_->address() + ":" + std::to_string(kProxyPort);
  publish({first_});
  const auto start = Clock::now();
  startAgent({{"HTTPS_PROXY", proxyURL}});
  ASSERT_TRUE(waitFor([&] { return healthy({first_}); }, kBound))
      << "no working tunnel through the proxy\n"
      << report() << "tinyproxy.log:\n"
      << tail(contentOf(files_.path() / "tinyproxy.log"));
  std::string proxyLog = contentOf(files_.path() / "tinyproxy.log");
  EXPECT_NE(proxyLog.find(management_->address() + ":" + std::to_string(bed_->server().port())),
            std::string::npos)
      << proxyLog;
  EXPECT_NE(proxyLog.find(tunnel_->address() + ":7000"), std::string::npos) << proxyLog;
  record("proxy-only network", std::nullopt, secondsSince(start));
}

}  // namespace
}  // namespace mossgate::testing
