// ssh-maintenance with the real frpc against a real frps: bytes sent to the access's
// remote port on frps reach the listener on 127.0.0.1:2222.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include "fixtures/echo_server.h"
#include "fixtures/file_text.h"
#include "fixtures/management_script.h"
#include "fixtures/mock_server.h"
#include "fixtures/processes.h"
#include "fixtures/real_frp.h"
#include "fixtures/running_agent.h"
#include "fixtures/ssh_maintenance.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_certs.h"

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

  TempDir certDir, frpsDir, data, work, keys;
  auto certs = makeTestCertificates(certDir.path());
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  auto frps = FrpsServer::start(*frp, frpsDir.path(), kTestFrpToken, *certs);
  ASSERT_TRUE(frps.ok()) << frps.error().message();
  auto server = MockServer::start(port);
  ASSERT_TRUE(server.ok()) << server.error().message();
  writeText(data.path() / "device.json", testDeviceFile());
  EchoServer ssh(2222);

  std::atomic<bool> ready{false}, done{false};
  (*server)->setHandler(approvingTunnelUntil(kAccessID, certs->caPem, kRemotePort, ready, done));

  RunningAgent agent(
      MOSSGATE_CLIENT_EXE,
      {"ssh-maintenance", "-data", data.path().string(), "-frpc", frp->frpc.string(), "-request",
       kAccessID, "-fingerprint", hostKeyFingerprint(keys.path()), "-work", work.path().string()},
      {{"SSL_CERT_FILE", (*server)->caFile().string()}, {"HTTPS_PROXY", std::nullopt}});
  for (auto end = std::chrono::steady_clock::now() + 30s;
       !ready && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ready) << ::testing::PrintToString(agent.lines());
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
