#include "network/lab.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "fixtures/child_of_test.h"
#include "fixtures/file_text.h"
#include "fixtures/wait_until.h"

namespace mossgate::testing {

namespace bp = boost::process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kBridge = "labbr";
constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNft = "/usr/sbin/nft";
constexpr const char* kNsenter = "/usr/bin/nsenter";

std::string macOf(int number) {
  char text[32];
  std::snprintf(text, sizeof text, "02:00:00:00:00:%02x", number);
  return text;
}

std::string netnsLink(const std::string& file) {
  std::error_code ec;
  return fs::read_symlink(file, ec).string();
}

void must(const ProgramRun& run, const std::string& what) {
  if (run.exitCode != 0) throw std::runtime_error(what + " failed: " + run.err + run.out);
}

}  // namespace

std::string labAddress(int number) { return "198.18.0." + std::to_string(number); }

std::string labUnavailable() {
  if (::geteuid() != 0) return "the network lab needs root (network namespaces, nftables)";
  if (!std::getenv(kLabVariable)) return "not started inside the lab's own namespaces";
  for (const char* tool : {kIp, kNft, kNsenter, "/usr/bin/unshare", "/usr/bin/vde_switch",
                           "/usr/bin/wirefilter", "/usr/bin/tinyproxy", "/usr/sbin/dnsmasq"}) {
    if (::access(tool, X_OK) != 0)
      return std::string("missing ") + tool + " (tools/install-packages.sh)";
  }
  return "";
}

Host::Host(std::string name, int number)
    : name_(std::move(name)), number_(number), addressNumber_(number) {
  holder_ =
      bp::child("/usr/bin/unshare", std::vector<std::string>{"--net", "--", "/bin/sleep", "infinity"},
                bp::std_in<bp::null, bp::std_out> bp::null, bp::std_err > bp::null, childOfTest);
  // The holder is this host: its namespace exists once unshare has made it.
  const std::string ours = netnsLink("/proc/self/ns/net");
  if (!waitUntil(
          [&] {
            const std::string holders = netnsLink(netnsFile());
            return !holders.empty() && holders != ours;
          },
          10s, 5ms)) {
    throw std::runtime_error("no namespace for " + name_);
  }
}

Host::~Host() {
  std::error_code ec;
  for (auto& program : programs_) {
    if (program->running(ec)) program->terminate(ec);
    program->wait(ec);
  }
  holder_.terminate(ec);
  holder_.wait(ec);
}

std::string Host::address() const { return labAddress(addressNumber_); }

std::string Host::netnsFile() const { return "/proc/" + std::to_string(holder_.id()) + "/ns/net"; }

void Host::enter() const {
  int fd = ::open(netnsFile().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    std::perror("setns");
    std::abort();  // work meant for the host must never run in the lab's own namespace
  }
  ::close(fd);
}

std::vector<std::string> Host::commandLine(const std::string& program,
                                           const std::vector<std::string>& args) const {
  std::vector<std::string> line{"--net=" + netnsFile(), "--", program};
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

bp::child* Host::start(const std::string& program, const std::vector<std::string>& args,
                       const fs::path& log, const EnvironmentChanges& env) {
  programs_.push_back(
      std::make_unique<bp::child>(kNsenter, commandLine(program, args), environmentWith(env),
                                  bp::std_in<bp::null, (bp::std_out & bp::std_err)> log, childOfTest));
  return programs_.back().get();
}

ProgramRun Host::exec(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input) {
  return runProgram(kNsenter, commandLine(program, args), input);
}

core::Status Host::nft(const std::string& script) {
  ProgramRun run = exec(kNft, {"-f", "-"}, script);
  if (run.exitCode != 0) return core::Error("nft in " + name_ + ": " + run.err);
  return {};
}

NetworkLab::NetworkLab() {
  must(ip({"link", "set", "lo", "up"}), "lo up");
  must(ip({"link", "add", kBridge, "type", "bridge", "forward_delay", "0"}), "bridge");
  must(ip({"link", "set", kBridge, "up"}), "bridge up");
}

NetworkLab::~NetworkLab() {
  hosts_.clear();  // their programs first, then their namespaces
  ip({"link", "del", kBridge});
}

ProgramRun NetworkLab::ip(const std::vector<std::string>& args) { return runProgram(kIp, args); }

Host& NetworkLab::addHost(const std::string& name, int number) {
  auto host = std::make_unique<Host>(name, number);
  const std::string outer = "v-" + name, pid = std::to_string(host->holder_.id());
  must(ip({"link", "add", outer, "type", "veth", "peer", "name", "eth0", "address", macOf(number),
           "netns", pid}),
       "veth for " + name);
  must(ip({"link", "set", outer, "master", kBridge, "up"}), "link of " + name);
  must(host->exec(kIp, {"link", "set", "lo", "up"}), "lo of " + name);
  must(host->exec(kIp, {"addr", "add", host->address() + "/24", "dev", "eth0"}), "address of " + name);
  must(host->exec(kIp, {"link", "set", "eth0", "up"}), "eth0 of " + name);
  hosts_.push_back(std::move(host));
  return *hosts_.back();
}

void NetworkLab::finish() {
  for (auto& host : hosts_) {
    for (auto& other : hosts_) {
      if (host == other) continue;
      for (int number : {other->number_, other->number_ + kMovedOffset}) {
        must(host->exec(kIp, {"neigh", "replace", labAddress(number), "lladdr", macOf(other->number_),
                              "dev", "eth0", "nud", "permanent"}),
             "neighbours of " + host->name_);
      }
    }
  }
}

core::Status NetworkLab::bridgeRules(const std::string& table, const std::string& rules) {
  ProgramRun run = runProgram(kNft, {"-f", "-"},
                              "table bridge " + table +
                                  " {\n chain forward {\n"
                                  "  type filter hook forward priority 0; policy accept;\n" +
                                  rules + " }\n}\n");
  if (run.exitCode != 0) return core::Error("nft on the bridge: " + run.err);
  bridgeTables_.push_back(table);
  return {};
}

void NetworkLab::silence(const Host& a, const Host& b) {
  const std::string ma = macOf(a.number_), mb = macOf(b.number_);
  core::Status status = bridgeRules("silence" + std::to_string(nextTable_++),
                                    "  ether saddr " + ma + " ether daddr " + mb +
                                        " drop\n"
                                        "  ether saddr " +
                                        mb + " ether daddr " + ma + " drop\n");
  if (!status.ok()) throw std::runtime_error(status.error().message());
}

void NetworkLab::resetBetween(Host& a, Host& b) {
  for (auto [receiver, sender] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const std::string table = "reset" + std::to_string(nextTable_++);
    core::Status status =
        receiver->nft("table inet " + table +
                      " {\n chain input {\n"
                      "  type filter hook input priority 0; policy accept;\n"
                      "  ip saddr { " +
                      sender->address() + ", " + labAddress(sender->number_ + kMovedOffset) +
                      " } meta l4proto tcp reject with tcp reset\n }\n}\n");
    if (!status.ok()) throw std::runtime_error(status.error().message());
    hostTables_.emplace_back(receiver, table);
  }
}

void NetworkLab::loss(const Host& host, int percent) {
  const std::string mac = macOf(host.number_), share = std::to_string(percent);
  core::Status status = bridgeRules("loss" + std::to_string(nextTable_++),
                                    "  ether saddr " + mac + " numgen random mod 100 < " + share +
                                        " drop\n"
                                        "  ether daddr " +
                                        mac + " numgen random mod 100 < " + share + " drop\n");
  if (!status.ok()) throw std::runtime_error(status.error().message());
}

core::Status NetworkLab::delay(const Host& host, int milliseconds) {
  // The host's link leaves the bridge for a bridge of its own with tap A; vde_switch
  // (a hub on A) and wirefilter (from the switch to tap B) carry its frames, delayed, to
  // tap B on the network's bridge.
  const std::string n = std::to_string(host.number_), a = "ta" + n, b = "tb" + n, own = "bd" + n;
  const fs::path vde = dir() / ("vde" + n);
  fs::create_directories(vde);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"tuntap", "add", "dev", a, "mode", "tap"},
           {"tuntap", "add", "dev", b, "mode", "tap"},
           {"link", "add", own, "type", "bridge", "forward_delay", "0"},
           {"link", "set", own, "up"},
           {"link", "set", "v-" + host.name_, "nomaster"},
           {"link", "set", "v-" + host.name_, "master", own},
           {"link", "set", a, "master", own, "up"},
           {"link", "set", b, "master", kBridge, "up"}}) {
    ProgramRun run = ip(args);
    if (run.exitCode != 0) return core::Error("ip " + args[0] + " " + args[1] + ": " + run.err);
  }
  const std::string sock = (vde / "switch").string(), log = (vde / "vde.log").string();
  ProgramRun sw =
      runProgram("/bin/sh", {"-c", "/usr/bin/vde_switch --daemon --hub --tap " + a + " --sock " + sock +
                                       " </dev/null >>" + log + " 2>&1"});
  if (sw.exitCode != 0) return core::Error("vde_switch: " + contentOf(log));
  if (!waitUntil([&] { return fs::exists(fs::path(sock) / "ctl"); }, 10s, 20ms))
    return core::Error("vde_switch has no socket: " + contentOf(log));
  // wirefilter reads its standard input as a console: a pipe that never ends keeps it up.
  ProgramRun wf = runProgram(
      "/bin/sh", {"-c", "/usr/bin/setsid -f /bin/sh -c 'sleep infinity | /usr/bin/wirefilter -v " +
                            sock + ":tap://" + b + " -d " + std::to_string(milliseconds) +
                            "' </dev/null >>" + log + " 2>&1"});
  if (wf.exitCode != 0) return core::Error("wirefilter: " + contentOf(log));
  return {};
}

core::Status NetworkLab::moveAddress(Host& host) {
  const std::string moved = labAddress(host.number_ + kMovedOffset);
  if (host.addressNumber_ != host.number_) return core::Error(host.name_ + " has moved already");
  // Removed first: removing a primary address also removes the others of its subnet.
  ProgramRun removed = host.exec(kIp, {"addr", "del", host.address() + "/24", "dev", "eth0"});
  ProgramRun added = host.exec(kIp, {"addr", "add", moved + "/24", "dev", "eth0"});
  if (added.exitCode != 0 || removed.exitCode != 0)
    return core::Error("address move: " + added.err + removed.err);
  host.addressNumber_ = host.number_ + kMovedOffset;
  // The old address's route went with it; the neighbours are kept, but make sure.
  for (auto& other : hosts_) {
    if (other.get() == &host) continue;
    host.exec(kIp, {"neigh", "replace", other->address(), "lladdr", macOf(other->number_), "dev", "eth0",
                    "nud", "permanent"});
  }
  return {};
}

void NetworkLab::heal() {
  for (const std::string& table : bridgeTables_) runProgram(kNft, {"delete", "table", "bridge", table});
  bridgeTables_.clear();
  for (auto& [host, table] : hostTables_) host->exec(kNft, {"delete", "table", "inet", table});
  hostTables_.clear();
}

}  // namespace mossgate::testing
