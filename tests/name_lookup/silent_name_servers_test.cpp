// Name lookups against name servers that never answer, for real: the test program runs
// under silent-name-servers (a private resolv.conf naming a loopback UDP port that reads
// every query and replies to none, in a mount namespace of its own). A request still
// ends at its limit and at its cancellation, and Ctrl+C ends the agent promptly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "fixtures/agent_test_bed.h"
#include "fixtures/running_agent.h"
#include "fixtures/transport_runners.h"
#include "platform/https_transport.h"
#include "platform/posix/name_lookup.h"

namespace mossgate::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kSilentName = "silent-lookup.mossgate.test";

std::string fileText(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every test first makes sure it runs with the silent name servers, so that no lookup
// of these names ever leaves the machine, and that the name is not in /etc/hosts.
class SilentNameServers : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* address = std::getenv("MOSSGATE_SILENT_NAME_SERVER");
    ASSERT_NE(address, nullptr) << "run this program under silent-name-servers";
    ASSERT_EQ(fileText("/etc/resolv.conf").find("nameserver " + std::string(address)), 0u);
    ASSERT_THAT(fileText("/etc/hosts"), ::testing::Not(HasSubstr("mossgate.test")));
  }
};
using SilentNameServersUnderWine = SilentNameServers;

// A plain getaddrinfo of the name, on a thread of its own: it is still waiting when the
// name servers are silent indeed.
std::shared_ptr<std::atomic<bool>> lookUpAside() {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::thread([answered] {
    addrinfo* found = nullptr;
    if (getaddrinfo(kSilentName, "443", nullptr, &found) == 0) freeaddrinfo(found);
    *answered = true;
  }).detach();
  return answered;
}

TEST_F(SilentNameServers, HttpsTransportRowsEndAtTheLimitAndWhenCancelled) {
  std::vector<std::unique_ptr<ScopedEnv>> env;
  TransportTableSetup setup = inProcessTableSetup(&env);
  setup.silentNameServers = true;
  runTransportTable(setup);
}

// Ctrl+C while the first poll waits for its name lookup: the agent ends at once, not
// when the lookup gives up (minutes with these name servers).
TEST_F(SilentNameServers, InterruptDuringALookupEndsTheAgent) {
  auto aside = lookUpAside();
  // The state directory and the direct environment; the bed's own server goes unused.
  auto bed = AgentTestBed::start({.scripted = false});
  ASSERT_TRUE(bed.ok()) << bed.error().message();
  RunningAgent agent(
      MOSSGATE_CLIENT_EXE,
      {"run", "-data", (*bed)->dataText(), "-server", std::string("https://") + kSilentName, "-listen",
       "127.0.0.1:0", "-frpc", "/nonexistent/frpc"},
      (*bed)->environment());
  ASSERT_TRUE(agent.waitForLine("Client dashboard:", 10s));
  // The poll is in its lookup by now (nothing of the agent's tells that moment), and the
  // lookup aside has had two seconds not to be answered in.
  std::this_thread::sleep_for(2s);
  ASSERT_FALSE(*aside) << "the name servers answered: nothing here waits for a lookup";

  auto interrupted = std::chrono::steady_clock::now();
  agent.interrupt();
  auto code = agent.waitForExit(20s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                    interrupted);
  ASSERT_TRUE(code.has_value()) << "the agent still runs 20 s after Ctrl+C";
  EXPECT_EQ(*code, 0);
  std::cout << "Ctrl+C during a name lookup: the agent ended after " << took.count() << " ms\n";
  // A generous bound: the lookup itself would last minutes.
  EXPECT_LT(took, 10s);
}

// Lookups given up on keep running until the name servers' own timeouts; past a cap a
// new request fails at once instead of starting yet another thread.
TEST_F(SilentNameServers, AbandonedLookupsAreCapped) {
  auto transport = platform::makeHttpsTransport(22s);
  platform::HttpRequest request{"GET", std::string("https://") + kSilentName + "/capped", {}, {}};
  std::string refused;
  for (int i = 0; i <= platform::posix::kMaxLookupsInFlight && refused.empty(); ++i) {
    auto ctx = core::Context::background().withTimeout(200ms);
    auto sent = transport->send(ctx, request);
    ASSERT_FALSE(sent.ok());
    if (sent.error().message().find("too many name lookups") != std::string::npos) {
      refused = sent.error().message();
    } else {
      EXPECT_THAT(sent.error().message(), HasSubstr("context deadline exceeded"));
    }
  }
  EXPECT_THAT(refused, HasSubstr("cannot connect to silent-lookup.mossgate.test:443"));
  EXPECT_LE(platform::posix::NameLookup::running(), platform::posix::kMaxLookupsInFlight);
}

TEST_F(SilentNameServersUnderWine, WinHttpTransportRowsEndAtTheLimitAndWhenCancelled) {
  auto build = findWindowsBuild();
  if (!build.ok()) GTEST_SKIP() << build.error().message();
  TransportTableSetup setup = wineTableSetup(*build);
  setup.silentNameServers = true;
  runTransportTable(setup);
}

}  // namespace
}  // namespace mossgate::testing
