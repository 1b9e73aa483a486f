// ssh-maintenance of the Windows build under Wine (every token counts as elevated there)
// against the Linux-side mock server on the endpoint that build compiled in, with the
// Windows stand-in frpc: it reaches "ready", carries bytes to 127.0.0.1:2222 and leaves
// no tunnel folder and no frpc behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "core/json.h"
#include "fixtures/agent_launch.h"
#include "fixtures/agent_test_bed.h"
#include "fixtures/echo_server.h"
#include "fixtures/mock_server.h"
#include "fixtures/processes.h"
#include "fixtures/program_run.h"
#include "fixtures/ssh_maintenance.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait_until.h"
#include "fixtures/wine.h"

namespace mossgate::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAccessID = "0badc0de0badc0de0badc0de";
constexpr std::int64_t kRemotePort = 7791;

TEST(WindowsSSHMaintenance, ReachesReadyAndCleansUp) {
  auto build = findWindowsBuild();
  if (!build.ok()) GTEST_SKIP() << build.error().message();
  AgentLaunch windows = windowsAgent(*build);
  std::uint16_t port = windowsFixtureEndpointPort(windows);
  if (port == 0) GTEST_SKIP() << "the Windows build's endpoint is not a local fixture";

  // The Windows program trusts the prefix's ROOT store, not the bed's SSL_CERT_FILE.
  auto bed = AgentTestBed::start({.port = port, .scripted = false});
  ASSERT_TRUE(bed.ok()) << bed.error().message();
  ASSERT_TRUE(trustInWine(*build, (*bed)->certs().caFile).ok());
  MockServer& server = (*bed)->server();
  const fs::path& work = (*bed)->work();
  TempDir keys;
  EchoServer ssh(2222);

  core::ApproveReply reply = approveReplyFor(kAccessID, (*bed)->certs().caPem, kRemotePort);
  reply.tunnel.host = "localhost";  // the host of the build's endpoint
  server.enqueue("/api/device/ssh-access/" + kAccessID + "/approve",
                 MockResponse::json(200, core::json::encode(reply)));
  std::atomic<bool> ready{false}, done{false};
  server.setHandler(readyHeartbeatsUntil(ready, done));

  auto agent = windows.start({"ssh-maintenance", "-data", windows.path((*bed)->data()), "-frpc",
                              windows.path(build->standIn), "-request", kAccessID, "-fingerprint",
                              hostKeyFingerprint(keys.path()), "-work", windows.path(work)},
                             directConnections());
  ASSERT_TRUE(waitUntil([&] { return ready.load(); }, 60s, 200ms))
      << ::testing::PrintToString(agent->lines());
  ASSERT_FALSE(fs::is_empty(work));
  // The tunnel folder holds the tokens: SYSTEM and the (administrator) owner only, nothing
  // for Everyone or Users. Wine shows the owner where Windows shows Administrators.
  fs::path folder = fs::directory_iterator(work)->path();
  std::string acl = runProgram(kWine64, {windowsPath(build->child), "acl", windowsPath(folder)}).out;
  EXPECT_THAT(acl, ::testing::StartsWith("D:"));
  EXPECT_THAT(acl, ::testing::HasSubstr("(A;OICI;FA;;;SY)"));
  for (const char* other : {";WD)", ";BU)", ";AU)", ";IU)"}) {
    EXPECT_THAT(acl, ::testing::Not(::testing::HasSubstr(other))) << acl;
  }
  EXPECT_FALSE(processesMentioning("frpc-standin.exe").empty()) << "the tunnel's frpc runs";
  EXPECT_EQ(roundTrip(static_cast<std::uint16_t>(kRemotePort), "ssh under wine"), "ssh under wine");
  done = true;
  auto exit = agent->waitForExit(60s);
  ASSERT_TRUE(exit.has_value()) << ::testing::PrintToString(agent->lines());
  EXPECT_EQ(*exit, 0) << ::testing::PrintToString(agent->lines());
  std::size_t ends = 0;
  for (const auto& r : server.requests())
    ends += r.path == "/api/device/ssh-access/" + kAccessID + "/end";
  EXPECT_EQ(ends, 1u);
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_TRUE(processesMentioning("frpc-standin.exe").empty());
}

}  // namespace
}  // namespace mossgate::testing
