// The HTTPS transport against the mock management server on 127.0.0.1.
#include "platform/https_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/base64.h"
#include "fixtures/mock_server.h"
#include "fixtures/recording_proxy.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_certs.h"

namespace mossgate::platform {
namespace {

using testing::MockResponse;
using testing::MockServer;
using testing::RecordedRequest;
using testing::ScopedEnv;
using namespace std::chrono_literals;

constexpr auto kLimit = std::chrono::seconds(22);

// Every test talks to a fresh server whose CA is trusted through SSL_CERT_FILE, with
// the proxy variables cleared so the machine's settings cannot interfere.
class HttpsTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY",
                             "all_proxy", "SSL_CERT_DIR"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    auto started = MockServer::start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    server_ = std::move(*started);
    setEnv("SSL_CERT_FILE", server_->caFile().string());
  }

  void setEnv(const char* name, std::string value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

  HttpRequest get(const std::string& path) const {
    return HttpRequest{"GET", server_->url() + path, {}, std::nullopt};
  }

  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<MockServer> server_;
};

struct SentCase {
  const char* name;
  HttpRequest request;  // url holds only the path here
  std::optional<std::string> contentType;
};

TEST_F(HttpsTransportTest, SendsTheRequestAsGivenAndReturnsStatusAndBody) {
  const std::vector<SentCase> cases = {
      // Large enough (over 1 MiB) that a client might otherwise ask for "100-continue".
      {"post with body", {"POST", "/api/device/report", {{"Content-Type", "application/json"},
                                                          {"X-Device-ID", "dev"}},
                          R"({"pad":")" + std::string(1536 * 1024, 'p') + R"("})"},
       "application/json"},
      {"post without body", {"POST", "/api/device/ssh-delegation/end", {}, std::nullopt},
       std::nullopt},
      {"get", {"GET", "/api/device/config?after=7", {{"Authorization", "Bearer t"}}, std::nullopt},
       std::nullopt},
  };
  auto transport = makeHttpsTransport(kLimit);
  server_->setHandler([](const RecordedRequest& r) {
    return MockResponse::json(201, R"({"echo":")" + r.method + "\"}");
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    HttpRequest request = cases[i].request;
    request.url = server_->url() + request.url;
    auto response = transport->send(core::Context::background(), request);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, R"({"echo":")" + request.method + "\"}");
    EXPECT_FALSE(response->truncated);

    ASSERT_EQ(server_->requests().size(), i + 1);
    RecordedRequest seen = server_->requests()[i];
    EXPECT_EQ(seen.method, request.method);
    EXPECT_EQ(seen.target, cases[i].request.url);
    EXPECT_EQ(seen.body, request.body.value_or(""));
    for (const auto& [name, value] : request.headers) EXPECT_EQ(seen.header(name), value) << name;
    EXPECT_EQ(seen.header("Content-Type"), cases[i].contentType);
    EXPECT_EQ(seen.header("Expect"), std::nullopt);
  }
}

struct CapCase {
  const char* name;
  std::size_t size;
  bool chunked;  // no Content-Length: the cap must hold on what actually arrives
};

TEST_F(HttpsTransportTest, ReadsAnswersThroughTheOneMebibyteLimit) {
  const std::vector<CapCase> cases = {
      {"exactly the limit", kMaxAnswerBytes, false},
      {"exactly the limit, chunked", kMaxAnswerBytes, true},
      {"one byte over", kMaxAnswerBytes + 1, false},
      {"one byte over, chunked", kMaxAnswerBytes + 1, true},
      {"far over, chunked", 5 * kMaxAnswerBytes, true},
  };
  auto transport = makeHttpsTransport(kLimit);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, 'x');
    for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + i % 26);
    MockResponse answer{.status = 200, .body = body, .chunked = c.chunked};
    server_->enqueue("/big", answer);
    auto response = transport->send(core::Context::background(), get("/big"));
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->status, 200);
    bool over = c.size > kMaxAnswerBytes;
    EXPECT_EQ(response->truncated, over);
    EXPECT_EQ(response->body.size(), std::min(c.size, kMaxAnswerBytes));
    EXPECT_TRUE(response->body == body.substr(0, kMaxAnswerBytes)) << "content differs";
  }
}

TEST_F(HttpsTransportTest, DoesNotFollowRedirects) {
  MockResponse redirect{.status = 302, .headers = {{"Location", "/elsewhere"}}};
  server_->enqueue("/moved", redirect);
  server_->enqueue("/elsewhere", MockResponse::json(200, "{}"));
  auto response = makeHttpsTransport(kLimit)->send(core::Context::background(), get("/moved"));
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(server_->requests().size(), 1u);
}

struct EndCase {
  const char* name;
  bool cancel;  // else a deadline of 300 ms ends the context
  core::Error want;
};

TEST_F(HttpsTransportTest, EndOfTheContextAbortsAHeldRequestAtOnce) {
  const std::vector<EndCase> cases = {
      {"cancel", true, core::errCanceled},
      {"deadline", false, core::errDeadlineExceeded},
  };
  server_->setHandler([](const RecordedRequest&) {
    return MockResponse{.status = 200, .body = "{}", .delay = 20s};
  });
  auto transport = makeHttpsTransport(kLimit);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    core::Context parent = core::Context::background().withCancel();
    core::Context ctx = c.cancel ? parent : parent.withTimeout(300ms);
    std::chrono::steady_clock::time_point cancelledAt{};
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        // Cancel only once the server holds the request, so the transfer is in flight.
        server_->waitForRequests(i + 1, 10s);
        cancelledAt = std::chrono::steady_clock::now();
        ctx.cancel();
      });
    }
    auto started = std::chrono::steady_clock::now();
    auto response = transport->send(ctx, get("/held"));
    auto ended = std::chrono::steady_clock::now();
    if (canceller.joinable()) canceller.join();

    ASSERT_FALSE(response.ok());
    EXPECT_TRUE(core::isError(response.error(), c.want)) << response.error().message();
    EXPECT_NE(response.error().message().find(server_->url() + "/held"), std::string::npos)
        << response.error().message();
    auto from = c.cancel ? cancelledAt : started;
    EXPECT_LT(ended - from, 1s) << "the request was not aborted promptly";
  }
}

TEST_F(HttpsTransportTest, TheTransportLimitEndsASlowAnswer) {
  server_->setHandler([](const RecordedRequest&) {
    return MockResponse{.status = 200, .body = "{}", .delay = 20s};
  });
  auto response = makeHttpsTransport(300ms)->send(core::Context::background(), get("/slow"));
  ASSERT_FALSE(response.ok());
  EXPECT_FALSE(core::isError(response.error(), core::errDeadlineExceeded));
  EXPECT_NE(response.error().message().find("Get \"" + server_->url() + "/slow\": "),
            std::string::npos)
      << response.error().message();
  EXPECT_NE(response.error().message().find("timed out"), std::string::npos)
      << response.error().message();
}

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

TEST_F(HttpsTransportTest, RefusesHeaderFieldsThatWouldBreakTheRequestHead) {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"X-Device-ID", "dev\r\nX-Injected: 1"},
      {"X-Device-ID", "dev\nX-Injected: 1"},
      {"X-Injected: 1\r\nX-Device-ID", "dev"},
      {"X-Device-ID", std::string("dev\0x", 5)},
  };
  auto transport = makeHttpsTransport(kLimit);
  for (const auto& field : fields) {
    SCOPED_TRACE(::testing::PrintToString(field));
    HttpRequest request = get("/h");
    request.headers.push_back(field);
    auto response = transport->send(core::Context::background(), request);
    ASSERT_FALSE(response.ok());
    EXPECT_NE(response.error().message().find("line break"), std::string::npos)
        << response.error().message();
  }
  EXPECT_EQ(server_->connectionsAccepted(), 0u);
}

TEST_F(HttpsTransportTest, ParallelRequestsShareThePoolSafely) {
  server_->setHandler([](const RecordedRequest&) {
    return MockResponse{.status = 200, .body = "{}", .delay = 20ms};
  });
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

TEST_F(HttpsTransportTest, RefusesAServerItsTrustStoreDoesNotVouchFor) {
  testing::TempDir other;
  auto stranger = testing::makeTestCertificates(other.path());
  ASSERT_TRUE(stranger.ok()) << stranger.error().message();
  setEnv("SSL_CERT_FILE", stranger->caFile.string());
  auto response = makeHttpsTransport(kLimit)->send(core::Context::background(), get("/x"));
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().message().find("certificate"), std::string::npos)
      << response.error().message();
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpsTransportTest, RefusesPlainHttp) {
  std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/x";
  auto response = makeHttpsTransport(kLimit)->send(core::Context::background(),
                                                    HttpRequest{"GET", url, {}, std::nullopt});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(server_->connectionsAccepted(), 0u);
}

struct ProxyCase {
  const char* name;
  const char* variable;  // set to the recording proxy's URL
  bool loopbackTarget;   // else a name that only the proxy could reach
  bool proxied;
};

TEST_F(HttpsTransportTest, TakesTheProxyFromHttpsProxyOnly) {
  const std::vector<ProxyCase> cases = {
      {"loopback goes direct despite HTTPS_PROXY", "HTTPS_PROXY", true, false},
      {"ALL_PROXY is not ours to read", "ALL_PROXY", true, false},
      {"all_proxy is not ours to read", "all_proxy", true, false},
      {"HTTPS_PROXY carries other hosts", "HTTPS_PROXY", false, true},
      {"https_proxy carries other hosts", "https_proxy", false, true},
  };
  auto transport = makeHttpsTransport(kLimit);
  server_->setHandler([](const RecordedRequest&) { return MockResponse::json(200, "{}"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = testing::RecordingProxy::start();
    ASSERT_TRUE(proxy.ok()) << proxy.error().message();
    ScopedEnv variable(c.variable, (*proxy)->url());
    std::string port = std::to_string(server_->port());
    std::string url = (c.loopbackTarget ? server_->url() : "https://manage.mossgate.test:" + port);
    auto response = transport->send(core::Context::background(),
                                    HttpRequest{"GET", url + "/p", {}, std::nullopt});
    if (c.proxied) {
      EXPECT_FALSE(response.ok());
      EXPECT_EQ((*proxy)->requestLines(),
                std::vector<std::string>{"CONNECT manage.mossgate.test:" + port + " HTTP/1.1"});
    } else {
      EXPECT_TRUE(response.ok()) << response.error().message();
      EXPECT_EQ((*proxy)->connectionsAccepted(), 0u);
    }
  }
}

struct ProxyAddressCase {
  const char* name;
  std::string (*address)(const std::string& hostAndPort);
  std::string authorization;  // expected Proxy-Authorization, "" for none
};

TEST_F(HttpsTransportTest, ProxyCredentialsGoInTheirFieldAndNeverIntoErrors) {
  const std::vector<ProxyAddressCase> cases = {
      {"no scheme means http", [](const std::string& at) { return at; }, ""},
      {"credentials, escaped",
       [](const std::string& at) { return "http://agent:s%40cret@" + at; },
       "Basic " + core::encodeBase64("agent:s@cret")},
  };
  auto transport = makeHttpsTransport(kLimit);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = testing::RecordingProxy::start();
    ASSERT_TRUE(proxy.ok()) << proxy.error().message();
    std::string at = (*proxy)->url().substr(std::string("http://").size());
    ScopedEnv variable("HTTPS_PROXY", c.address(at));
    auto response = transport->send(core::Context::background(),
                                    HttpRequest{"GET", "https://manage.mossgate.test/p", {}, std::nullopt});
    ASSERT_FALSE(response.ok());
    EXPECT_EQ((*proxy)->requestLines(),
              std::vector<std::string>{"CONNECT manage.mossgate.test:443 HTTP/1.1"});
    EXPECT_EQ((*proxy)->authorizations(), std::vector<std::string>{c.authorization});
    for (const char* secret : {"s%40cret", "s@cret", "agent:"}) {
      EXPECT_EQ(response.error().message().find(secret), std::string::npos)
          << response.error().message();
    }
    EXPECT_NE(response.error().message().find("403"), std::string::npos)
        << response.error().message();
  }
}

TEST_F(HttpsTransportTest, RefusesProxiesItCannotSpeakTo) {
  for (const char* address : {"socks5://127.0.0.1:1080", "https://127.0.0.1:3128", "http://"}) {
    SCOPED_TRACE(address);
    ScopedEnv variable("HTTPS_PROXY", std::string(address));
    auto response = makeHttpsTransport(kLimit)->send(
        core::Context::background(), HttpRequest{"GET", "https://manage.mossgate.test/p", {}, std::nullopt});
    ASSERT_FALSE(response.ok());
    EXPECT_NE(response.error().message().find("HTTPS_PROXY"), std::string::npos)
        << response.error().message();
  }
}

}  // namespace
}  // namespace mossgate::platform
