// frpc misbehaving: crashing again and again, hanging in verify, failing a reload,
// missing altogether. The running tunnel and its file stay as they were until a new
// configuration can be applied whole, and the agent gets there by itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "agent_under_faults.h"
#include "client/local_view.h"
#include "fixtures/frpc_standin.h"
#include "fixtures/wait_until.h"

namespace mossgate::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::kStateApplyFailed;

class FrpcFaults : public AgentUnderFaults {
 protected:
  std::size_t linesWith(const std::string& text) {
    auto lines = agent_->lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }

  bool waitForLines(const std::string& text, std::size_t count, std::chrono::seconds timeout) {
    return waitUntil([&] { return linesWith(text) >= count; }, timeout, 100ms);
  }
};

TEST_F(FrpcFaults, ACrashLoopIsRestartedUntilFrpcStays) {
  setKnobs("CRASH_AFTER_MS=300\n");
  core::Mapping m = publishOne("c");
  startAgent();
  ASSERT_TRUE(waitForLines("FRP process exited", 3, 30s)) << ::testing::PrintToString(agent_->lines());
  EXPECT_FALSE(agent_->waitForExit(0ms).has_value()) << "the agent ended";
  setKnobs("");
  ASSERT_TRUE(rowsAre({{m.id, kReady}}));
  std::size_t exits = linesWith("FRP process exited");
  EXPECT_EQ(roundTrip(static_cast<std::uint16_t>(m.remote), "stays"), "stays");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(linesWith("FRP process exited"), exits) << "frpc still ends";
}

// A verify that hangs, and a reload that fails: the running frpc goes on with the
// former file, the failure is shown and logged, and the new configuration is applied
// once frpc works again.
TEST_F(FrpcFaults, AFailedApplyKeepsTheRunningTunnelAndItsFile) {
  struct Case {
    const char* what;
    const char* knobs;
  };
  const Case cases[] = {{"verify hangs", "VERIFY_DELAY_MS=30000\n"},
                        {"reload fails", "RELOAD_FAIL=1\n"}};
  core::Mapping current = publishOne("a");
  startAgent();
  ASSERT_TRUE(rowsAre({{current.id, kReady}}));
  for (const Case& c : cases) {
    const std::string before = configText();
    std::size_t failures = linesWith("FRP configuration update");
    setKnobs(c.knobs);
    core::Mapping next = publishOne(std::string("n") + c.what[0]);
    ASSERT_TRUE(waitForLines("FRP configuration update", failures + 1, 30s)) << c.what;
    EXPECT_TRUE(stateIs(kStateApplyFailed, 10s)) << c.what;
    EXPECT_EQ(configText(), before) << c.what << ": frpc.toml changed";
    EXPECT_EQ(roundTrip(static_cast<std::uint16_t>(current.remote), "still"), "still") << c.what;
    setKnobs("");
    ASSERT_TRUE(rowsAre({{next.id, kReady}}, 40s)) << c.what;
    EXPECT_EQ(roundTrip(static_cast<std::uint16_t>(next.remote), "next"), "next") << c.what;
    current = next;
  }
}

TEST_F(FrpcFaults, AMissingFrpcIsWaitedForUntilItIsThere) {
  TempDir bin;
  const fs::path frpc = bin.path() / "frpc";
  core::Mapping m = publishOne("x");
  startAgent(frpc.string());
  ASSERT_TRUE(stateIs(kStateApplyFailed, 20s)) << dashboardState(port_);
  EXPECT_TRUE(agent_->waitForLine("FRP configuration update", 0ms));
  fs::copy_file(standInFrpcPath(), frpc);
  ASSERT_TRUE(rowsAre({{m.id, kReady}}, 40s));
}

}  // namespace
}  // namespace mossgate::testing
