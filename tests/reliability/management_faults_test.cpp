// The management server misbehaving in every way a network and a server can: down when
// the agent starts, connections cut in the middle of an answer, 5xx, garbage, oversize
// and slow answers, 204 at once; reports failing the same ways. The agent rides it all
// out, loses nothing and comes back to the server's configuration by itself.
#include <gtest/gtest.h>

#include "agent_under_faults.h"
#include "client/local_view.h"
#include "fixtures/file_text.h"
#include "fixtures/frpc_standin.h"

namespace mossgate::testing {
namespace {

using namespace std::chrono_literals;
using client::kStateAwaitingServer;
using client::kStateConnected;
using client::kStateReconnecting;

// The management server is down when the agent starts: it listens on its port only once
// the test starts it.
class ManagementFaults : public AgentUnderFaults {
 protected:
  TestBedOptions bedOptions() const override { return {.port = serverPort_, .serving = false}; }
  const std::uint16_t serverPort_ = freeLoopbackPort();
};

MockResponse cutShort(std::string body) {
  MockResponse r = MockResponse::json(200, std::move(body));
  r.cutMidBody = true;
  return r;
}

TEST_F(ManagementFaults, EveryKindOfBadAnswerIsRiddenOut) {
  startAgent("", "https://127.0.0.1:" + std::to_string(serverPort_));
  ASSERT_TRUE(stateIs(kStateReconnecting, 20s)) << "no server: " << dashboardState(port_);

  ASSERT_TRUE(bed_->startServer().ok());
  MockServer& server = bed_->server();
  const std::string config = "/api/device/config";
  core::Mapping m = publishOne("m");
  const std::string whole = core::json::encode(tunnelTo("127.0.0.1", bed_->certs().caPem, {m}));
  server.enqueue(config, cutShort(whole));
  server.enqueue(config, MockResponse::json(503, R"({"error":"maintenance"})"));
  server.enqueue(config, MockResponse::json(200, "{\"revision\": 9, \"mappings\": [tru"));
  server.enqueue(config, MockResponse::json(200, R"({"revision":9,"alias":")" +
                                                     std::string(1536 * 1024, 'a') + R"("})"));
  server.enqueue(config, MockResponse{.status = 204, .delay = 3s});
  for (int i = 0; i < 5; ++i) server.enqueue(config, MockResponse{.status = 204});

  ASSERT_TRUE(rowsAre({{m.id, kReady}}, 90s));
  EXPECT_EQ(roundTrip(static_cast<std::uint16_t>(m.remote), "through"), "through");
  EXPECT_EQ(contentOf(bed_->data() / "device.json"), testDeviceFile());

  // Reports failing: the dashboard shows what the agent found itself until the server
  // answers again.
  const std::string report = "/api/device/report";
  for (int i = 0; i < 3; ++i) server.enqueue(report, MockResponse::json(502, "{}"));
  server.enqueue(report, cutShort(R"([{"id":")" + m.id + R"(","status":"ready"}])"));
  server.enqueue(report, MockResponse::json(200, "[{"));
  ASSERT_TRUE(stateIs(kStateAwaitingServer, 20s)) << dashboardState(port_);
  // The agent's own rows: only the server calls a mapping ready.
  EXPECT_EQ(dashboardRows(port_), (Rows{{m.id, {"pending", ""}}}));
  ASSERT_TRUE(stateIs(kStateConnected, 30s)) << dashboardState(port_);
  ASSERT_TRUE(rowsAre({{m.id, kReady}}));
  EXPECT_FALSE(agent_->waitForExit(0ms).has_value()) << "the agent ended";
}

}  // namespace
}  // namespace mossgate::testing
