// What the fault-injection tests share: the built agent with the stand-in frpc (its
// knobs in a file the test rewrites), the management script on the mock server of an
// agent test bed, a real loopback target, and the secrets check that ends every test: no
// device token, frp token or admin password in the agent's output, in any command line
// seen while it ran, or in any file of its data directory but the two that must hold them.
//
//   class ManagementFaults : public AgentUnderFaults {};
//   TEST_F(ManagementFaults, X) {
//     core::Mapping m = publishOne("m");
//     startAgent();
//     ASSERT_TRUE(rowsAre({{m.id, kReady}}));
//   }
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/agent_test_bed.h"
#include "fixtures/dashboard_rows.h"
#include "fixtures/echo_server.h"
#include "fixtures/management_script.h"
#include "fixtures/running_agent.h"

namespace mossgate::testing {

// Every distinct command line of every process, read from /proc every 50 ms while it lives.
class CommandLineWatch {
 public:
  CommandLineWatch();
  ~CommandLineWatch();
  std::set<std::string> seen();

 private:
  void sampleOnce();
  std::mutex mu_;
  std::set<std::string> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class AgentUnderFaults : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The test bed: a scripted server that runs from the start, an enrolled state directory.
  virtual TestBedOptions bedOptions() const { return {}; }
  // One mapping from a free remote port to the echo target, published.
  core::Mapping publishOne(const std::string& tag);
  // The agent against the script's server, or against `server` when given.
  void startAgent(const std::string& frpc = "", const std::string& server = "");
  // Rewrites the stand-in's knobs file ("KEY=VALUE" lines; "" clears every knob).
  void setKnobs(const std::string& lines);

  ::testing::AssertionResult rowsAre(const Rows& wanted,
                                     std::chrono::seconds timeout = std::chrono::seconds(30));
  bool stateIs(std::string_view state, std::chrono::seconds timeout = std::chrono::seconds(30));
  // frpc.toml as it is now ("" when absent); notes its admin password for the secrets check.
  std::string configText();

  // What an apply leaves in the data directory only while it runs: its temporaries
  // (".frp-*") and the candidate file.
  std::vector<std::string> applyLeftovers();

  // Keeps the current agent's output for the secrets check before another replaces it.
  void keepOutput();
  // The secrets check; TearDown runs it too.
  void expectNoSecretLeaked();

  std::unique_ptr<AgentTestBed> bed_;
  EchoServer echo_;
  std::unique_ptr<RunningAgent> agent_;
  std::unique_ptr<CommandLineWatch> commandLines_;
  std::string port_;
  std::set<std::string> adminPasswords_;
  std::string pastOutput_;                 // of agents (and other runs) gone before
  std::vector<std::string> extraSecrets_;  // besides the test device's and the frp token
};

}  // namespace mossgate::testing
