// The HTTPS transport against the mock management server on 127.0.0.1: the transport
// table every platform's transport runs, then how this one keeps and shares connections.
#include "platform/https_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "fixtures/agent_test_bed.h"
#include "fixtures/mock_server.h"
#include "fixtures/recording_proxy.h"
#include "fixtures/scoped_env.h"
#include "fixtures/transport_runners.h"

namespace mossgate::platform {
namespace {

using testing::MockResponse;
using testing::MockServer;
using testing::RecordedRequest;
using testing::ScopedEnv;
using namespace std::chrono_literals;

constexpr auto kLimit = std::chrono::seconds(22);

// The shared table in-process: the server's CA trusted through SSL_CERT_FILE, each row's
// proxy variables set in this process for the length of its request.
TEST(HttpsTransportTable, EveryRowHolds) {
  std::vector<std::unique_ptr<ScopedEnv>> env;
  testing::runTransportTable(testing::inProcessTableSetup(&env));
}

// Every test talks to a fresh server whose CA is trusted through SSL_CERT_FILE, with
// the proxy variables cleared so the machine's settings cannot interfere.
class HttpsTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::startQueuedBed(bed_));
    server_ = &bed_->server();
    // Besides the bed's: no exceptions to a proxy, and no other folder of authorities.
    for (const char* name : {"NO_PROXY", "no_proxy", "SSL_CERT_DIR"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }

  void setEnv(const char* name, std::string value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

  HttpRequest get(const std::string& path) const {
    return HttpRequest{"GET", server_->url() + path, {}, std::nullopt};
  }

  std::unique_ptr<testing::AgentTestBed> bed_;
  testing::MockServer* server_ = nullptr;
  std::vector<std::unique_ptr<ScopedEnv>> env_;  // restored before the bed's
};

TEST_F(HttpsTransportTest, ReusesOneConnectionAcrossRequestsAndTransports) {
  server_->setHandler([](const RecordedRequest&) { return MockResponse::json(200, "{}"); });
  auto first = makeHttpsTransport(kLimit);
  auto second = makeHttpsTransport(5s);
  for (auto* transport : {first.get(), first.get(), second.get(), first.get()}) {
    auto response = transport->send(core::Context::background(), get("/again"));
    ASSERT_TRUE(response.ok()) << response.error().message();
  }
  EXPECT_EQ(server_->requests().size(), 4u);
  EXPECT_EQ(server_->connectionsAccepted(), 1u);
}

// A host given by name is looked up and reached (every other test names 127.0.0.1, which
// needs no lookup; /etc/hosts holds localhost).
TEST_F(HttpsTransportTest, AServerGivenByNameIsReached) {
  server_->setHandler([](const RecordedRequest&) { return MockResponse::json(200, "{}"); });
  auto transport = makeHttpsTransport(kLimit);
  HttpRequest byName{
      "GET", "https://localhost:" + std::to_string(server_->port()) + "/named", {}, std::nullopt};
  auto response = transport->send(core::Context::background(), byName);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests().front().path, "/named");
}

TEST_F(HttpsTransportTest, AnIdleConnectionTheServerClosedIsReplaced) {
  server_->setHandler([](const RecordedRequest&) { return MockResponse::json(200, "{}"); });
  auto transport = makeHttpsTransport(kLimit);
  ASSERT_TRUE(transport->send(core::Context::background(), get("/one")).ok());
  server_->closeConnections();
  auto again = transport->send(core::Context::background(), get("/two"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(server_->requests().size(), 2u);
  EXPECT_EQ(server_->connectionsAccepted(), 2u);
}

TEST_F(HttpsTransportTest, ANewConnectionDroppedWithoutAnswerFailsAndIsNotResent) {
  server_->enqueue("/dropped", MockResponse{.closeWithoutAnswer = true});
  HttpRequest post{"POST", server_->url() + "/dropped", {}, std::string("{}")};
  auto response = makeHttpsTransport(kLimit)->send(core::Context::background(), post);
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().message().find("Post \"" + server_->url() + "/dropped\": "),
            std::string::npos)
      << response.error().message();
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(HttpsTransportTest, ParallelRequestsShareThePoolSafely) {
  server_->setHandler(
      [](const RecordedRequest&) { return MockResponse{.status = 200, .body = "{}", .delay = 20ms}; });
  auto transport = makeHttpsTransport(kLimit);
  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto response = transport->send(core::Context::background(), get("/parallel"));
        if (response.ok() && response->status == 200) ++succeeded;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), kThreads * kEach);
  // Idle connections go back to the pool: never more than one per thread.
  EXPECT_LE(server_->connectionsAccepted(), static_cast<std::size_t>(kThreads));
}

// Beyond the table, which asks only that a refusal names the proxy: this transport reads
// the proxy's answer, so its status is in the error.
TEST_F(HttpsTransportTest, AProxyRefusingTheTunnelIsNamedWithItsStatus) {
  auto proxy = testing::RecordingProxy::start();
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  setEnv("HTTPS_PROXY", (*proxy)->url());
  auto response = makeHttpsTransport(kLimit)->send(
      core::Context::background(),
      HttpRequest{"GET", "https://manage.mossgate.test/p", {}, std::nullopt});
  ASSERT_FALSE(response.ok());
  EXPECT_NE(
      response.error().message().find("the proxy refused a tunnel to manage.mossgate.test:443 (403)"),
      std::string::npos)
      << response.error().message();
}

}  // namespace
}  // namespace mossgate::platform
