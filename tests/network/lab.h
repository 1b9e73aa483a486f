// Test hosts for network faults: each host is a network namespace with one address on a
// bridge, all inside the outer namespaces that lab_main.cpp gives the test process (its
// own network, mount and pid namespaces), so nothing here touches the machine's network
// and every process, link and rule goes when the test process ends, however it ends.
//
//   NetworkLab lab;                                   // the bridge
//   Host& device = lab.addHost("device", 10);         // 198.18.0.10/24 on it
//   Host& server = lab.addHost("server", 2);
//   lab.finish();                                     // static neighbours for all of them
//   auto frps = server.start("/path/frps", {"-c", "frps.toml"}, logFile);
//   std::string answer = server.run([] { return roundTrip(7001, "x"); });  // in its namespace
//   lab.silence(device, server);   // packets between them dropped on the bridge
//   lab.heal();                    // every fault lifted
//
// Faults: silence (dropped on the bridge, so neither side hears anything), resetBetween
// (each side's input answers the other with a TCP reset: the bridge family has no
// reject), loss (a share of the packets dropped on the bridge both ways), delay (the
// host's link runs through vde_switch and wirefilter), moveAddress.
#pragma once

#define BOOST_PROCESS_USE_STD_FS 1
#include <boost/process.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "fixtures/program_run.h"
#include "fixtures/temp_dir.h"

namespace mossgate::testing {

// Set by lab_main.cpp in the process that runs inside its own namespaces.
inline constexpr const char* kLabVariable = "MOSSGATE_NETWORK_LAB";
// Why the lab cannot run here (not root, not inside its namespaces, a tool missing); ""
// when it can.
std::string labUnavailable();
inline constexpr int kMovedOffset = 100;

class Host {
 public:
  Host(std::string name, int number);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::string& name() const { return name_; }
  std::string address() const;    // 198.18.0.<number>, or the spare one once moved
  std::string netnsFile() const;  // /proc/<holder>/ns/net

  // Runs `work` on a thread of its own inside this host's network namespace: sockets it
  // opens belong to the host and keep doing so on any thread.
  template <typename Work>
  auto run(Work work) -> decltype(work()) {
    using Value = decltype(work());
    if constexpr (std::is_void_v<Value>) {
      std::thread([&] {
        enter();
        work();
      }).join();
    } else {
      Value value{};
      std::thread([&] {
        enter();
        value = work();
      }).join();
      return value;
    }
  }

  // `program` with `args` in this host's network namespace (as `nsenter` runs it), output
  // to `log`; killed with the host, or earlier by the caller.
  boost::process::child* start(const std::string& program, const std::vector<std::string>& args,
                               const std::filesystem::path& log, const EnvironmentChanges& env = {});
  // The command line that runs `program` in this namespace, for launchers of their own.
  std::vector<std::string> commandLine(const std::string& program,
                                       const std::vector<std::string>& args) const;
  // Runs a program there to its end.
  ProgramRun exec(const std::string& program, const std::vector<std::string>& args,
                  const std::string& input = "");
  // Loads an nftables script in this namespace.
  core::Status nft(const std::string& script);

 private:
  friend class NetworkLab;
  void enter() const;

  std::string name_;
  int number_;         // also names its link's hardware address
  int addressNumber_;  // number_, or number_ + kMovedOffset once moved
  boost::process::child holder_;
  std::vector<std::unique_ptr<boost::process::child>> programs_;
};

class NetworkLab {
 public:
  NetworkLab();
  ~NetworkLab();

  Host& addHost(const std::string& name, int number);
  // Static neighbour entries between every pair of hosts (also for each host's spare
  // address, see moveAddress): nothing depends on ARP, which a partition would also stop.
  void finish();

  void silence(const Host& a, const Host& b);
  void resetBetween(Host& a, Host& b);
  void loss(const Host& host, int percent);
  // Routes the host's link through vde_switch and wirefilter with `milliseconds` of delay
  // each way.
  core::Status delay(const Host& host, int milliseconds);
  // The host's address moves to 198.18.0.<number + 100>; connections on the old one
  // are cut off without a word.
  core::Status moveAddress(Host& host);
  // Lifts every partition, reset and loss.
  void heal();

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  ProgramRun ip(const std::vector<std::string>& args);
  core::Status bridgeRules(const std::string& table, const std::string& rules);

  TempDir dir_;
  std::vector<std::unique_ptr<Host>> hosts_;
  std::vector<std::string> bridgeTables_;
  std::vector<std::pair<Host*, std::string>> hostTables_;
  int nextTable_ = 0;
};

// The addresses of the lab's network.
std::string labAddress(int number);

}  // namespace mossgate::testing
