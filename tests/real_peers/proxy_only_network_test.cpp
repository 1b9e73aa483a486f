// The agent and the real frpc on a network where only an HTTP proxy leads out. The test
// process moves into a network namespace of its own (the device: loopback and one link to
// the proxy); a second namespace holds a real tinyproxy with a link to each side, a third
// the real frps. The device has no route to frps: bytes reach the tunnel only when frpc
// goes through the proxy. Everything is made here and removed again.
//
// A second case needs no namespaces: the real frpc, told of a proxy with credentials
// that need escaping, must present exactly those credentials to a recording proxy.
#include <gtest/gtest.h>

#include <sched.h>

#include <fcntl.h>
#include <unistd.h>

#define BOOST_PROCESS_USE_STD_FS 1
#include <boost/process.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/base64.h"
#include "fixtures/agent_launch.h"
#include "fixtures/agent_test_bed.h"
#include "fixtures/child_of_test.h"
#include "fixtures/echo_server.h"
#include "fixtures/file_text.h"
#include "fixtures/management_script.h"
#include "fixtures/program_run.h"
#include "fixtures/real_frp.h"
#include "fixtures/recording_proxy.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait_until.h"

namespace mossgate::testing {
namespace {

namespace bp = boost::process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kIp = "/usr/sbin/ip";
const std::string kProxyProgram = "/usr/bin/tinyproxy";
const std::string kDeviceAddress = "10.213.1.2";
const std::string kProxyAddress = "10.213.1.1";  // the proxy's side towards the device
const std::string kFrpsAddress = "10.213.2.2";   // behind the proxy
constexpr std::uint16_t kProxyPort = 8888;
constexpr std::uint16_t kRemotePort = 40123;
const std::string kProxyUser = "agent.proxy";
const std::string kProxyPassword = "pass-word_1";

std::string runOrSay(const std::vector<std::string>& args) {
  ProgramRun r = runProgram(args.front(), {args.begin() + 1, args.end()});
  if (r.exitCode == 0) return {};
  std::string line;
  for (const auto& a : args) line += a + " ";
  return line + "-> " + std::to_string(r.exitCode) + ": " + r.err;
}

// One namespace made with `ip netns add`; deleted with everything in it when it goes.
class NamedNamespace {
 public:
  explicit NamedNamespace(std::string role)
      : name_("mossgate-" + role + "-" + std::to_string(::getpid())) {
    made_ = runOrSay({kIp, "netns", "add", name_}).empty();
  }
  ~NamedNamespace() {
    if (made_) runOrSay({kIp, "netns", "del", name_});
  }
  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  std::string file() const { return "/run/netns/" + name_; }

 private:
  std::string name_;
  bool made_ = false;
};

// A program started inside a named namespace (nsenter execs it: the child is the program).
bp::child startInside(const NamedNamespace& ns, const std::vector<std::string>& command,
                      const fs::path& log) {
  std::vector<std::string> args{"--net=" + ns.file(), "--"};
  args.insert(args.end(), command.begin(), command.end());
  return bp::child("/usr/bin/nsenter", args, bp::std_in<bp::null, (bp::std_out & bp::std_err)> log,
                   childOfTest);
}

bool logHolds(const fs::path& log, const std::string& text, std::chrono::seconds timeout) {
  return waitUntil([&] { return contentOf(log).find(text) != std::string::npos; }, timeout, 100ms);
}

void stopChild(bp::child& child) {
  std::error_code ec;
  if (child.valid() && child.running(ec)) child.terminate(ec);
  if (child.valid()) child.wait(ec);
}

class ProxyOnlyNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    auto frp = findRealFrp();
    if (!frp.ok()) GTEST_SKIP() << frp.error().message();
    frp_ = *frp;
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const std::string& program : {kIp, kProxyProgram, std::string("/usr/bin/nsenter")}) {
      if (!fs::exists(program)) GTEST_SKIP() << program << " is not installed";
    }
    // A new network namespace is the calling thread's alone: only threads and children
    // made after this point share it, so nothing may run beside this thread yet.
    ASSERT_EQ(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()), 1)
        << "the test must enter its namespace before any other thread starts";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);

    proxyNs_ = std::make_unique<NamedNamespace>("proxy");
    serverNs_ = std::make_unique<NamedNamespace>("frps");
    ASSERT_TRUE(proxyNs_->made() && serverNs_->made());
    const std::string px = proxyNs_->name(), srv = serverNs_->name();
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {kIp, "link", "set", "lo", "up"},
             {kIp, "link", "add", "mgdev", "type", "veth", "peer", "name", "mgpx0", "netns", px},
             {kIp, "addr", "add", kDeviceAddress + "/24", "dev", "mgdev"},
             {kIp, "link", "set", "mgdev", "up"},
             {kIp, "-n", px, "link", "set", "lo", "up"},
             {kIp, "-n", px, "addr", "add", kProxyAddress + "/24", "dev", "mgpx0"},
             {kIp, "-n", px, "link", "set", "mgpx0", "up"},
             {kIp, "-n", px, "link", "add", "mgpx1", "type", "veth", "peer", "name", "mgsrv", "netns",
              srv},
             {kIp, "-n", px, "addr", "add", "10.213.2.1/24", "dev", "mgpx1"},
             {kIp, "-n", px, "link", "set", "mgpx1", "up"},
             {kIp, "-n", srv, "link", "set", "lo", "up"},
             {kIp, "-n", srv, "addr", "add", kFrpsAddress + "/24", "dev", "mgsrv"},
             {kIp, "-n", srv, "link", "set", "mgsrv", "up"},
             // The proxy's namespace carries no packet between its sides: only the proxy does.
             {"/usr/bin/nsenter", "--net=" + proxyNs_->file(), "--", "/usr/sbin/sysctl", "-qw",
              "net.ipv4.ip_forward=0"},
         }) {
      ASSERT_EQ(runOrSay(step), "");
    }

    // The CA signs the management server's certificate and frps's, for its address.
    auto bed = AgentTestBed::start({.names = {{"localhost"}, {"127.0.0.1", kFrpsAddress}}});
    ASSERT_TRUE(bed.ok()) << bed.error().message();
    bed_ = std::move(*bed);
    echo_ = std::make_unique<EchoServer>();
    startProxy();
    startFrps();
    bed_->script().publish(
        tunnelTo(kFrpsAddress, bed_->certs().caPem, {testMapping("via", echo_->port(), kRemotePort)}));
  }

  void TearDown() override {
    agent_.reset();
    stopChild(frps_);
    stopChild(proxy_);
    serverNs_.reset();
    proxyNs_.reset();
    bed_.reset();
    echo_.reset();
  }

  void startProxy() {
    fs::path config = work_.path() / "tinyproxy.conf";
    std::ofstream(config) << "Port " << kProxyPort << "\n"
                          << "Listen " << kProxyAddress << "\n"
                          << "Timeout 60\n"
                          << "LogLevel Connect\n"
                          << "MaxClients 20\n"
                          << "Allow " << kDeviceAddress << "\n"
                          << "BasicAuth " << kProxyUser << " " << kProxyPassword << "\n"
                          << "ConnectPort 7000\n";
    proxyLog_ = work_.path() / "tinyproxy.log";
    proxy_ = startInside(*proxyNs_, {kProxyProgram, "-d", "-c", config.string()}, proxyLog_);
    // Ready once it answers, even with a refusal, on its address.
    ASSERT_TRUE(waitUntil(
        [&] {
          return roundTripTo(kProxyAddress, kProxyPort, "HEAD / HTTP/1.0\r\n\r\n").find("HTTP/1") == 0;
        },
        10s, 100ms))
        << "tinyproxy did not answer: " << contentOf(proxyLog_);
  }

  void startFrps() {
    fs::path config = work_.path() / "frps.toml";
    writeText(config, frpsConfig(kFrpsAddress, kTestFrpToken, bed_->certs()));
    frpsLog_ = work_.path() / "frps.log";
    frps_ = startInside(*serverNs_, {frp_.frps.string(), "-c", config.string()}, frpsLog_);
    ASSERT_TRUE(logHolds(frpsLog_, "frps started successfully", 15s)) << contentOf(frpsLog_);
  }

  // A plain TCP exchange with host:port, from the device's namespace or from `ns`.
  static std::string roundTripTo(const std::string& host, std::uint16_t port, const std::string& payload,
                                 const NamedNamespace* ns = nullptr) {
    std::vector<std::string> args;
    if (ns) args = {"--net=" + ns->file(), "--", "/usr/bin/python3"};
    args.insert(args.end(), {"-c",
                             "import socket,sys\n"
                             "s=socket.create_connection((sys.argv[1],int(sys.argv[2])),timeout=3)\n"
                             "s.sendall(sys.argv[3].encode())\n"
                             "sys.stdout.write(s.recv(4096).decode(errors='replace'))\n",
                             host, std::to_string(port), payload});
    ProgramRun r = runProgram(ns ? "/usr/bin/nsenter" : "/usr/bin/python3", args, "", {}, 10s);
    return r.exitCode == 0 ? r.out : "<" + r.err + ">";
  }

  void startAgent(const EnvironmentChanges& proxyVariables) {
    EnvironmentChanges env = withoutAnyProxy(bed_->environment());
    for (const auto& [name, value] : proxyVariables) env[name] = value;
    AgentLaunch launch = linuxAgent(MOSSGATE_CLIENT_EXE);
    agent_ = launch.start({"run", "-data", bed_->dataText(), "-server", bed_->url(), "-listen",
                           "127.0.0.1:0", "-frpc", frp_.frpc.string()},
                          env);
    ASSERT_TRUE(agent_->waitForLine("Client dashboard:", 30s)) << "the agent did not start";
  }

  // Bytes sent to frps's remote port, seen from the tunnel server's own namespace.
  bool echoesThroughTheTunnel(std::chrono::seconds timeout) {
    return waitUntil(
        [&] {
          return roundTripTo(kFrpsAddress, kRemotePort, "through the proxy", serverNs_.get()) ==
                 "through the proxy";
        },
        timeout, 500ms);
  }

  RealFrp frp_;
  TempDir work_;
  std::unique_ptr<AgentTestBed> bed_;  // made inside the device's namespace
  std::unique_ptr<EchoServer> echo_;   // made there too
  std::unique_ptr<NamedNamespace> proxyNs_, serverNs_;
  bp::child proxy_, frps_;
  fs::path proxyLog_, frpsLog_;
  std::unique_ptr<RunningAgent> agent_;
};

TEST_F(ProxyOnlyNetwork, TunnelComesUpThroughTheProxyTheAgentIsGiven) {
  // The device cannot reach frps itself.
  EXPECT_EQ(roundTripTo(kFrpsAddress, 7000, "x").rfind("<", 0), 0u);
  startAgent({{"HTTPS_PROXY", "http://" + kProxyUser + ":" + kProxyPassword + "@" + kProxyAddress + ":" +
                                  std::to_string(kProxyPort)}});
  EXPECT_TRUE(echoesThroughTheTunnel(40s)) << "frpc.log:\n"
                                           << contentOf(bed_->data() / "frpc.log") << "\ntinyproxy:\n"
                                           << contentOf(proxyLog_);
  EXPECT_NE(contentOf(bed_->data() / "frpc.toml").find("transport.proxyURL"), std::string::npos);
  EXPECT_NE(contentOf(proxyLog_).find("): CONNECT "), std::string::npos) << contentOf(proxyLog_);
  EXPECT_EQ(fs::status(bed_->data() / "frpc.toml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A lower-case http_proxy is what frpc would follow of its own accord; the agent ignores
// it, so frpc must too: it gets no proxyURL and no proxy variable, and stays cut off.
TEST_F(ProxyOnlyNetwork, WithoutTheProxyURLNoBytesPass) {
  startAgent({{"http_proxy", "http://" + kProxyUser + ":" + kProxyPassword + "@" + kProxyAddress + ":" +
                                 std::to_string(kProxyPort)}});
  ASSERT_TRUE(logHolds(bed_->data() / "frpc.log", "try to connect to server", 30s))
      << "frpc never tried the server:\n"
      << contentOf(bed_->data() / "frpc.log");
  EXPECT_FALSE(echoesThroughTheTunnel(15s)) << contentOf(bed_->data() / "frpc.log");
  EXPECT_EQ(contentOf(bed_->data() / "frpc.toml").find("proxyURL"), std::string::npos);
  EXPECT_EQ(contentOf(proxyLog_).find("): CONNECT "), std::string::npos) << contentOf(proxyLog_);
}

// Credentials holding the characters a URL reserves reach the proxy exactly as the agent
// decoded them from HTTPS_PROXY: frpc reads them back out of its file's proxyURL. Only
// the recording proxy on 127.0.0.1 is ever contacted; it refuses every tunnel.
TEST(ProxyCredentials, RealFrpcPresentsTheDecodedCredentials) {
  auto frp = findRealFrp();
  if (!frp.ok()) GTEST_SKIP() << frp.error().message();
  auto proxy = RecordingProxy::start();
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  auto bed = AgentTestBed::start();
  ASSERT_TRUE(bed.ok()) << bed.error().message();
  (*bed)->script().publish(
      tunnelTo(kFrpsAddress, (*bed)->certs().caPem, {testMapping("cred", 9, kRemotePort)}));

  std::string proxyURL = (*proxy)->url();
  proxyURL.insert(std::string("http://").size(), "dom%5Cme:p%40ss%3Aw%2Frd%25%20x@");
  EnvironmentChanges env = withoutAnyProxy((*bed)->environment());
  env["HTTPS_PROXY"] = proxyURL;
  AgentLaunch launch = linuxAgent(MOSSGATE_CLIENT_EXE);
  auto agent = launch.start({"run", "-data", (*bed)->dataText(), "-server", (*bed)->url(), "-listen",
                             "127.0.0.1:0", "-frpc", frp->frpc.string()},
                            env);
  ASSERT_TRUE(agent->waitForLine("Client dashboard:", 30s)) << "the agent did not start";

  // The authorization of every request for the tunnel server, once there is one.
  const std::string connect = "CONNECT " + kFrpsAddress + ":7000 HTTP/1.1";
  std::vector<std::string> sent;
  waitUntil(
      [&] {
        std::vector<std::string> lines = (*proxy)->requestLines();
        std::vector<std::string> auths = (*proxy)->authorizations();
        sent.clear();
        for (std::size_t i = 0; i < lines.size() && i < auths.size(); ++i) {
          if (lines[i] == connect) sent.push_back(auths[i]);
        }
        return !sent.empty();
      },
      30s, 200ms);
  EXPECT_FALSE(sent.empty()) << "frpc never asked the proxy for the tunnel server; frpc.log:\n"
                             << contentOf((*bed)->data() / "frpc.log");
  const std::string wanted = "Basic " + core::encodeBase64("dom\\me:p@ss:w/rd% x");
  for (const std::string& authorization : sent) EXPECT_EQ(authorization, wanted);
}

}  // namespace
}  // namespace mossgate::testing
