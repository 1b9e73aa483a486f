// The dashboard server, as `run` starts it, while other local processes try to shut it
// off: connections held with half-sent headers, bodies nobody reads, and many
// /traffic-history calls to a management server that takes its time. GET /status must
// still be answered, and the server must be called only a few times, for the page alone.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "client/api/client_api.h"
#include "client/dashboard/routes.h"
#include "client/dashboard/traffic_history.h"
#include "client/http/http_server.h"
#include "client/local_view.h"
#include "fixtures/agent_test_bed.h"
#include "fixtures/mock_server.h"
#include "platform/open_file_limit.h"

namespace mossgate::client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::MockResponse;
using testing::MockServer;
using testing::RecordedRequest;
using namespace std::chrono_literals;

constexpr std::string_view kFirstStatus =
    "{\"state\":\"服务已启动 · 正在连接\",\"host\":\"\",\"alias\":\"\",\"revision\":0,"
    "\"mappings\":[]}\n";
constexpr std::string_view kTrafficPath = "/api/device/traffic-history";

std::string summaryOf24() {
  std::string list;
  for (int i = 0; i < 24; ++i) {
    list += std::string(i ? "," : "") +
            R"({"at":"2027-01-03T00:00:00Z","observed":true,"upload":1,"download":2})";
  }
  return R"({"today":{"upload":5,"download":6},"buckets":[)" + list + "]}";
}

// An answer as received: its head and its Content-Length's worth of body.
struct Answer {
  std::string head;  // status line and header fields
  std::string body;
};

class FloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::startQueuedBed(bed_));
    mock_ = &bed_->server();

    auto server = HttpServer::listen("127.0.0.1", 0);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    LocalView first;
    first.state = std::string(kStateConnecting);
    view_.store(std::make_shared<const LocalView>(std::move(first)));
    Options options;
    options.server = mock_->url();
    auto handler = makeRoutes(
        server_->address(), [this] { return view_.load(); },
        newAPI({"0123456789abcdef01234567", std::string(64, 't')}, options));
    ASSERT_TRUE(handler.ok()) << handler.error().message();
    server_->start(*handler);
  }

  void TearDown() override {
    if (server_) server_->close();
    if (mock_) mock_->stop();
  }

  // The management server answers traffic history only after `delay`; `answered` is set
  // once it has sent the first such answer.
  void slowTrafficServer(std::chrono::milliseconds delay) {
    mock_->setHandler([this, delay](const RecordedRequest& r) {
      if (r.path != kTrafficPath) return MockResponse{.status = 204, .delay = 20s};
      MockResponse slow = MockResponse::json(200, summaryOf24());
      slow.delay = delay;
      slow.onSent = [this] { slowAnswered_ = true; };
      return slow;
    });
  }

  std::size_t trafficCalls() const {
    std::size_t calls = 0;
    for (const RecordedRequest& r : mock_->requests()) calls += r.path == kTrafficPath;
    return calls;
  }

  // A connection that has sent `bytes` and is left as it is.
  tcp::socket& hold(const std::string& bytes) {
    tcp::socket& s = held_.emplace_back(io_);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server_->port()), ec);
    EXPECT_FALSE(ec) << "connection " << held_.size() << ": " << ec.message();
    if (!ec) asio::write(s, asio::buffer(bytes), ec);
    return s;
  }

  std::string request(std::string_view target, std::string_view extra = "") const {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + server_->address() + "\r\n" +
           std::string(extra) + "\r\n";
  }

  // One request on a new connection and its whole answer (Content-Length framed), or
  // nothing when it does not come within `limit`.
  std::optional<Answer> exchange(const std::string& bytes, std::chrono::seconds limit = 10s) {
    asio::io_context io;
    tcp::socket s(io);
    std::optional<Answer> answer;
    std::string received;
    std::array<char, 4096> chunk{};
    asio::steady_timer timer(io, limit);
    timer.async_wait([&](boost::system::error_code ec) {
      if (!ec) s.close();
    });
    std::function<void()> readMore = [&] {
      s.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
        received.append(chunk.data(), n);
        std::size_t end = received.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::string head = received.substr(0, end + 2);
          std::size_t at = head.find("Content-Length: ");
          std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
          if (received.size() >= end + 4 + length) {
            answer = Answer{head, received.substr(end + 4, length)};
            timer.cancel();
            s.close();
            return;
          }
        }
        if (!ec) readMore();
      });
    };
    s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), server_->port()),
                    [&](boost::system::error_code ec) {
                      if (ec) return;
                      asio::async_write(s, asio::buffer(bytes),
                                        [&](boost::system::error_code written, std::size_t) {
                                          if (!written) readMore();
                                        });
                    });
    io.run();
    return answer;
  }

  std::unique_ptr<testing::AgentTestBed> bed_;
  MockServer* mock_ = nullptr;
  std::unique_ptr<HttpServer> server_;
  std::atomic<std::shared_ptr<const LocalView>> view_;
  std::atomic<bool> slowAnswered_{false};
  asio::io_context io_;
  std::vector<tcp::socket> held_;
};

// 200 /traffic-history calls to a server that answers after 6 s, 400 connections with
// half-sent headers and 100 that announce a 1 MiB body and send part of it: all of them
// more than the server keeps open at once. /status is answered, correctly, before the
// slow server has answered even once.
TEST_F(FloodTest, StatusIsAnsweredWhileLocalClientsHoldTheDashboard) {
  constexpr std::size_t kTraffic = 200, kHalfSent = 400, kBodies = 100;
  constexpr std::size_t kSockets = kTraffic + kHalfSent + kBodies + 64;
  auto limit = platform::raiseOpenFileLimit(2 * kSockets + 256);
  ASSERT_TRUE(limit.ok()) << limit.error().message();
  if (*limit < 2 * kSockets + 256) GTEST_SKIP() << "descriptor limit " << *limit << " too low";
  held_.reserve(kSockets);
  slowTrafficServer(6s);

  for (std::size_t i = 0; i < kTraffic; ++i) hold(request("/traffic-history?range=24h"));
  ASSERT_TRUE(mock_->waitForRequests(kTrafficInFlight, 5s)) << "no traffic calls in flight";
  std::string halfSent = "GET /status HTTP/1.1\r\nHost: " + server_->address() + "\r\nX-Wait: ";
  for (std::size_t i = 0; i < kHalfSent; ++i) hold(halfSent);
  std::string body = request("/status", "Content-Length: 1048576\r\n") + std::string(64 * 1024, 'b');
  for (std::size_t i = 0; i < kBodies; ++i) hold(body);
  ASSERT_FALSE(::testing::Test::HasFailure());

  auto status = exchange(request("/status"));
  bool beforeTheSlowServer = !slowAnswered_;
  ASSERT_TRUE(status.has_value()) << "/status was not answered";
  EXPECT_EQ(status->head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << status->head;
  EXPECT_EQ(status->body, kFirstStatus);
  EXPECT_TRUE(beforeTheSlowServer) << "/status waited for the slow management server";
  EXPECT_EQ(trafficCalls(), kTrafficInFlight);
}

// The page's own requests reach the server, a few at a time; one beyond that is
// answered 503 at once, and one from another site 403, neither with a server call.
TEST_F(FloodTest, TrafficHistoryCallsTheServerOnlyForThePageAFewAtATime) {
  slowTrafficServer(6s);
  for (std::size_t i = 0; i < kTrafficInFlight; ++i) {
    hold(request("/traffic-history", "Sec-Fetch-Site: same-origin\r\n"));
  }
  ASSERT_TRUE(mock_->waitForRequests(kTrafficInFlight, 5s));

  struct Case {
    std::string what;
    std::string fetchSite;
    std::string statusLine;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"one more of the page's", "Sec-Fetch-Site: same-origin\r\n", "HTTP/1.1 503 ", kTrafficBusy},
      {"no fetch metadata", "", "HTTP/1.1 503 ", kTrafficBusy},
      {"another site", "Sec-Fetch-Site: cross-site\r\n", "HTTP/1.1 403 ", kTrafficCrossSite},
      {"another local server", "Sec-Fetch-Site: same-site\r\n", "HTTP/1.1 403 ", kTrafficCrossSite},
  };
  for (const Case& c : cases) {
    auto answer = exchange(request("/traffic-history?range=7d", c.fetchSite));
    ASSERT_TRUE(answer.has_value()) << c.what << ": no answer at once";
    EXPECT_EQ(answer->head.rfind(c.statusLine, 0), 0u) << c.what << ": " << answer->head;
    EXPECT_NE(answer->head.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(answer->head.find("Content-Security-Policy: "), std::string::npos) << c.what;
    EXPECT_EQ(answer->body, "{\"error\":\"" + std::string(c.text) + "\"}\n") << c.what;
    EXPECT_FALSE(slowAnswered_) << c.what << ": answered only after the slow server";
  }
  EXPECT_EQ(trafficCalls(), kTrafficInFlight);
}

}  // namespace
}  // namespace mossgate::client
