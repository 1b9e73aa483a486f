// ssh-maintenance with the real frpc against a real frps: bytes sent to the access's
// remote port on frps reach the listener on 127.0.0.1:2222.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include "fixtures/agent_test_bed.h"
#include "fixtures/echo_server.h"
#include "fixtures/management_script.h"
#include "fixtures/processes.h"
#include "fixtures/real_frp.h"
#include "fixtures/running_agent.h"
#include "fixtures/ssh_maintenance.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait_until.h"

namespace mossgate::testing {
namespace {

using namespace std::chrono_literals;

const std::string kAccessID = "77aa00bb11cc22dd33ee44ff";
constexpr std::int64_t kRemotePort = 7890;

TEST(MaintenanceTunnelWithRealFrp, BytesReachTheSshPortThroughFrps) {
  auto frp = findRealFrp();
  if (!frp.ok()) GTEST_SKIP() << frp.error().message();
  if (::geteuid() != 0) GTEST_SKIP() << "ssh-maintenance must run elevated: run the tests as root";
  std::uint16_t port = fixtureEndpointPort(MOSSGATE_DEFAULT_SERVER);
  if (port == 0) GTEST_SKIP() << "the build's endpoint is not a local fixture";

  auto bed = AgentTestBed::start({.port = port, .scripted = false});
  ASSERT_TRUE(bed.ok()) << bed.error().message();
  TempDir frpsDir, work, keys;
  auto frps = FrpsServer::start(*frp, frpsDir.path(), kTestFrpToken, (*bed)->certs());
  ASSERT_TRUE(frps.ok()) << frps.error().message();
  EchoServer ssh(2222);

  std::atomic<bool> ready{false}, done{false};
  (*bed)->server().setHandler(
      approvingTunnelUntil(kAccessID, (*bed)->certs().caPem, kRemotePort, ready, done));

  RunningAgent agent(
      MOSSGATE_CLIENT_EXE,
      {"ssh-maintenance", "-data", (*bed)->dataText(), "-frpc", frp->frpc.string(), "-request",
       kAccessID, "-fingerprint", hostKeyFingerprint(keys.path()), "-work", work.path().string()},
      (*bed)->environment());
  ASSERT_TRUE(waitUntil([&] { return ready.load(); }, 30s, 100ms))
      << ::testing::PrintToString(agent.lines());
  EXPECT_EQ(roundTrip(static_cast<std::uint16_t>(kRemotePort), "ssh through frps"), "ssh through frps");
  done = true;
  auto exit = agent.waitForExit(20s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, 0) << ::testing::PrintToString(agent.lines());
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
  EXPECT_TRUE(processesMentioning(work.path().string()).empty());
}

}  // namespace
}  // namespace mossgate::testing
