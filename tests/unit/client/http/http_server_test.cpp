#include "client/http/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "client/dashboard/routes.h"
#include "client/http/connection.h"
#include "client/local_view.h"
#include "core/manual_clock.h"
#include "fixtures/agent_test_bed.h"
#include "fixtures/mock_server.h"
#include "fixtures/wait_until.h"
#include "platform/https_transport.h"
#include "platform/open_file_limit.h"

namespace mossgate::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using testing::MockResponse;
using testing::MockServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ClientResponse = http::response<http::string_body>;

constexpr std::string_view kFirstStatus =
    "{\"state\":\"服务已启动 · 正在连接\",\"host\":\"\",\"alias\":\"\",\"revision\":0,"
    "\"mappings\":[]}\n";

// A blocking HTTP client with a time limit on every step, so a misbehaving server
// fails a test instead of hanging it.
class TestClient {
 public:
  explicit TestClient(std::uint16_t port) {
    stream_.expires_after(5s);
    stream_.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                          [this](beast::error_code ec) { error_ = ec; });
    run();
  }

  bool connected() const { return !error_; }
  const beast::error_code& error() const { return error_; }

  void sendRaw(std::string text) {
    raw_ = std::move(text);
    stream_.expires_after(5s);
    asio::async_write(stream_, asio::buffer(raw_),
                      [this](beast::error_code ec, std::size_t) { error_ = ec; });
    run();
  }

  void send(http::verb method, std::string_view target, std::string_view host, bool close = false) {
    Request req{method, target, 11};
    req.set(http::field::host, host);
    if (close) req.keep_alive(false);
    stream_.expires_after(5s);
    http::async_write(stream_, req, [this](beast::error_code ec, std::size_t) { error_ = ec; });
    run();
  }

  // One response; nothing when the connection ends or 5 seconds pass first.
  std::optional<ClientResponse> read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    stream_.expires_after(5s);
    http::async_read(stream_, buffer_, parser,
                     [this](beast::error_code ec, std::size_t) { error_ = ec; });
    run();
    if (error_) return std::nullopt;
    return parser.release();
  }

  // Reads until the server closes the connection; nothing if `limit` passes first.
  // Otherwise whatever arrived before the close.
  std::optional<std::string> waitClosed(Clock::duration limit) {
    std::string received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    stream_.expires_after(limit);
    for (;;) {
      char chunk[4096];
      std::size_t got = 0;
      stream_.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
        error_ = ec;
        got = n;
      });
      run();
      received.append(chunk, got);
      if (error_ == beast::error::timeout) return std::nullopt;
      if (error_) return received;
    }
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  void run() {
    io_.restart();
    io_.run();
  }

  asio::io_context io_;
  beast::tcp_stream stream_{io_};
  beast::flat_buffer buffer_;
  std::string raw_;
  beast::error_code error_;
};

// Blocks each call until its context ends, and tells how it ended.
class WaitingTransport final : public platform::HttpsTransport {
 public:
  core::Result<platform::HttpResponse> send(const core::Context& ctx,
                                            const platform::HttpRequest&) override {
    {
      std::lock_guard lock(mu_);
      entered_ = true;
    }
    changed_.notify_all();
    ctx.wait();
    {
      std::lock_guard lock(mu_);
      ended_ = ctx.err();
    }
    changed_.notify_all();
    return ctx.err();
  }

  bool waitEntered(Clock::duration limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return entered_; });
  }
  core::Error waitEnded(Clock::duration limit) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return static_cast<bool>(ended_); });
    return ended_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool entered_ = false;
  core::Error ended_;
};

// The server's time limits run on a manual clock: a test moves it on to reach one.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = HttpServer::listen("127.0.0.1", 0, clock_);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    LocalView first;
    first.state = std::string(kStateConnecting);
    view_.store(std::make_shared<const LocalView>(std::move(first)));
  }

  void start(ClientAPI api = {}) {
    auto handler = makeRoutes(
        server_->address(), [this] { return view_.load(); }, std::move(api));
    ASSERT_TRUE(handler.ok()) << handler.error().message();
    server_->start(*handler);
  }

  std::unique_ptr<TestClient> client() {
    auto c = std::make_unique<TestClient>(server_->port());
    EXPECT_TRUE(c->connected()) << c->error().message();
    return c;
  }

  void expectFirstStatus(TestClient& c) {
    c.send(http::verb::get, "/status", server_->address());
    auto res = c.read();
    ASSERT_TRUE(res.has_value()) << c.error().message();
    EXPECT_EQ(res->result_int(), 200u);
    EXPECT_EQ(res->body(), kFirstStatus);
  }

  // The earliest time limit the server has set, once it has set one (nothing when none
  // appears within a few seconds of real time).
  std::optional<core::Clock::time_point> nextLimit() {
    std::optional<core::Clock::time_point> next;
    testing::waitUntil([&] { return (next = clock_->nextCall()).has_value(); }, 5s, 1ms);
    return next;
  }

  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::atomic<std::shared_ptr<const LocalView>> view_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, ListensOnTheChosenPortAndReportsABusyOne) {
  EXPECT_NE(server_->port(), 0);
  EXPECT_EQ(server_->address(), "127.0.0.1:" + std::to_string(server_->port()));

  auto again = HttpServer::listen("127.0.0.1", server_->port());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "listen tcp " + server_->address() + ": address already in use");
}

TEST_F(HttpServerTest, ServesManyRequestsOnOneConnection) {
  start();
  auto c = client();
  expectFirstStatus(*c);

  c->send(http::verb::head, "/", server_->address());
  auto head = c->read(/*head=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->result_int(), 200u);
  EXPECT_NE((*head)[http::field::content_length], "0");
  EXPECT_EQ(head->body(), "");
  EXPECT_FALSE((*head)[http::field::date].empty());

  // Two requests in one write: two answers, in order.
  std::string host = "Host: " + server_->address() + "\r\n\r\n";
  c->sendRaw("GET /status.js HTTP/1.1\r\n" + host + "GET /icon.svg HTTP/1.1\r\n" + host);
  auto script = c->read();
  auto icon = c->read();
  ASSERT_TRUE(script && icon);
  EXPECT_EQ((*script)[http::field::content_type], "application/javascript; charset=utf-8");
  EXPECT_EQ((*icon)[http::field::content_type], "image/svg+xml; charset=utf-8");

  expectFirstStatus(*c);

  c->send(http::verb::get, "/status", server_->address(), /*close=*/true);
  auto last = c->read();
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->keep_alive());
  EXPECT_EQ(c->waitClosed(5s), std::optional<std::string>(""));
}

TEST_F(HttpServerTest, DropsASlowHeaderWhileOthersAreServed) {
  start();
  auto slow = client();
  auto connectedAt = clock_->now();
  slow->sendRaw("GET /status HTTP/1.1\r\nHost: " + server_->address() + "\r\n");

  auto other = client();
  expectFirstStatus(*other);
  auto answeredAt = clock_->now();

  // The served connection's limits (writing, then idling) lie further ahead: the
  // earliest is the slow header's, which has not passed at 2.5 s.
  auto limit = nextLimit();
  ASSERT_TRUE(limit.has_value()) << "the slow client has no time limit";
  clock_->advance(2500ms);
  EXPECT_EQ(clock_->nextCall(), limit);
  clock_->advance(*limit - clock_->now());
  auto droppedAt = clock_->now();
  auto received = slow->waitClosed(15s);
  ASSERT_TRUE(received.has_value()) << "the slow client was never dropped";
  EXPECT_EQ(*received, "") << "dropped without an answer";
  EXPECT_LT(answeredAt, droppedAt);
  EXPECT_GE(droppedAt - connectedAt, 2500ms);
  EXPECT_LE(droppedAt - connectedAt, 10s);
}

TEST_F(HttpServerTest, ServesStatusWhileThousandsOfConnectionsIdle) {
  constexpr std::size_t kIdle = 2000;
  // Both ends of every connection live in this process.
  auto limit = platform::raiseOpenFileLimit(2 * kIdle + 256);
  ASSERT_TRUE(limit.ok()) << limit.error().message();
  if (*limit < 2 * kIdle + 256) GTEST_SKIP() << "descriptor limit " << *limit << " too low";
  start();

  asio::io_context io;
  std::vector<tcp::socket> idle;
  idle.reserve(kIdle);
  for (std::size_t i = 0; i < kIdle; ++i) {
    tcp::socket& s = idle.emplace_back(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server_->port()), ec);
    ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
  }

  auto c = client();
  expectFirstStatus(*c);

  // The last idle connection is served too once it speaks.
  std::string request = "GET /status HTTP/1.1\r\nHost: " + server_->address() + "\r\n\r\n";
  asio::write(idle.back(), asio::buffer(request));
  std::string answer;
  char chunk[1024];
  while (answer.find("\r\n\r\n") == std::string::npos || answer.back() != '\n' ||
         answer.size() < answer.find("\r\n\r\n") + 4 + kFirstStatus.size()) {
    boost::system::error_code ec;
    std::size_t n = idle.back().read_some(asio::buffer(chunk), ec);
    ASSERT_FALSE(ec) << ec.message();
    answer.append(chunk, n);
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(answer.substr(answer.size() - kFirstStatus.size()), kFirstStatus);
}

// Kept-alive connections that sit idle beyond the connection limit: room is made by
// closing the one idle longest, never one whose client has begun a request, and the
// newest stay open and served. (Idle kept-alive connections may otherwise stay for
// kIdleLimit, so every close seen here is the server making room.)
TEST_F(HttpServerTest, IdleConnectionsBeyondTheLimitMakeRoomOldestFirst) {
  constexpr std::size_t kExtra = 20;
  constexpr std::size_t kTotal = kMaxConnections + kExtra;
  auto limit = platform::raiseOpenFileLimit(8 * kTotal + 256);
  ASSERT_TRUE(limit.ok()) << limit.error().message();
  if (*limit < 8 * kTotal + 256) GTEST_SKIP() << "descriptor limit " << *limit << " too low";
  start();
  auto startedAt = Clock::now();

  std::vector<std::unique_ptr<TestClient>> clients;
  for (std::size_t i = 0; i < kTotal; ++i) {
    if (i == kMaxConnections) {
      // The oldest connection's client begins its next request just as the limit is
      // reached: it must be passed over.
      clients.front()->sendRaw("GET /status HTTP/1.1\r\n");
    }
    SCOPED_TRACE("connection " + std::to_string(i));
    clients.push_back(client());
    expectFirstStatus(*clients.back());
    if (::testing::Test::HasFatalFailure()) return;
  }
  ASSERT_LT(Clock::now() - startedAt, kIdleLimit) << "too slow to tell room made from idle ends";

  // The begun request is finished and answered on its connection.
  clients.front()->sendRaw("Host: " + server_->address() + "\r\n\r\n");
  auto res = clients.front()->read();
  ASSERT_TRUE(res.has_value()) << "the connection with a begun request was closed";
  EXPECT_EQ(res->result_int(), 200u);

  // The next-oldest ones made room for the extra ones.
  for (std::size_t i = 1; i <= kExtra; ++i) {
    auto received = clients[i]->waitClosed(5s);
    ASSERT_TRUE(received.has_value()) << "connection " << i << " is still open";
    EXPECT_EQ(*received, "") << "connection " << i;
  }
  // The newest are served as before.
  for (std::size_t i : {kTotal - 1, kExtra + 2, kExtra + 1}) {
    SCOPED_TRACE("connection " + std::to_string(i));
    expectFirstStatus(*clients[i]);
  }
}

// A burst of clients that all send at once, far more than the limit: every one is
// answered, in turn.
TEST_F(HttpServerTest, ABurstBeyondTheConnectionLimitIsServedInTurn) {
  constexpr std::size_t kBurst = 3 * kMaxConnections;
  auto limit = platform::raiseOpenFileLimit(2 * kBurst + 256);
  ASSERT_TRUE(limit.ok()) << limit.error().message();
  if (*limit < 2 * kBurst + 256) GTEST_SKIP() << "descriptor limit " << *limit << " too low";
  start();

  asio::io_context io;
  std::vector<tcp::socket> sockets;
  sockets.reserve(kBurst);
  std::string request = "GET /status HTTP/1.1\r\nHost: " + server_->address() + "\r\n\r\n";
  for (std::size_t i = 0; i < kBurst; ++i) {
    tcp::socket& s = sockets.emplace_back(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server_->port()), ec);
    ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
    asio::write(s, asio::buffer(request), ec);
    ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
  }

  std::size_t answered = 0;
  for (std::size_t i = 0; i < kBurst; ++i) {
    std::string answer;
    char chunk[4096];
    boost::system::error_code ec;
    while (!ec && (answer.find("\r\n\r\n") == std::string::npos ||
                   answer.size() < answer.find("\r\n\r\n") + 4 + kFirstStatus.size())) {
      answer.append(chunk, sockets[i].read_some(asio::buffer(chunk), ec));
    }
    if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && answer.ends_with(kFirstStatus)) ++answered;
  }
  EXPECT_EQ(answered, kBurst);
}

TEST_F(HttpServerTest, HugeHeaderIsRefusedWithoutHarmToOthers) {
  start();
  auto big = client();
  big->sendRaw("GET /status HTTP/1.1\r\nHost: " + server_->address() +
               "\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n");
  auto received = big->waitClosed(10s);
  ASSERT_TRUE(received.has_value()) << "the connection stayed open";
  if (!received->empty()) {
    EXPECT_EQ(received->rfind("HTTP/1.1 431 ", 0), 0u) << *received;
  }

  auto c = client();
  expectFirstStatus(*c);
}

// One Host only, no body, and no framing but a Content-Length or plain "chunked":
// anything else is refused before a handler sees the request.
TEST_F(HttpServerTest, HostAndBodyFramingRules) {
  start();
  const std::string host = "Host: " + server_->address() + "\r\n";
  struct Case {
    std::string what;
    std::string headers;  // after the request line and the Host field
    std::string body;
    std::string statusLine;
  };
  const std::vector<Case> cases = {
      {"a second, foreign Host", "Host: evil.example\r\n", "", "HTTP/1.1 400 "},
      {"the same Host twice", host, "", "HTTP/1.1 400 "},
      {"an empty body", "Content-Length: 0\r\n", "", "HTTP/1.1 200 "},
      // No route reads a body: one announced is refused at once, none of it sent yet.
      {"Content-Length 1 GiB", "Content-Length: 1073741824\r\n", "", "HTTP/1.1 413 "},
      {"Content-Length 5", "Content-Length: 5\r\n", "", "HTTP/1.1 413 "},
      {"chunked", "Transfer-Encoding: chunked\r\n", "", "HTTP/1.1 413 "},
      {"Content-Length 5, sent", "Content-Length: 5\r\n", "hello", "HTTP/1.1 413 "},
      {"chunked, sent", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 413 "},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n", "HTTP/1.1 400 "},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", "HTTP/1.1 400 "},
      {"two chunked fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n",
       "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    auto raw = client();
    raw->sendRaw("GET /status HTTP/1.1\r\n" + host + c.headers + "Connection: close\r\n\r\n" + c.body);
    auto received = raw->waitClosed(10s);
    ASSERT_TRUE(received.has_value()) << c.what << ": the connection stayed open";
    EXPECT_EQ(received->rfind(c.statusLine, 0), 0u) << c.what << ": " << received->substr(0, 40);
  }
  auto c = client();
  expectFirstStatus(*c);
}

TEST_F(HttpServerTest, ClientThatLeavesEndsTheServerCallItWaitsFor) {
  auto transport = std::make_shared<WaitingTransport>();
  ClientAPI api;
  api.server = "https://manage.test";
  api.creds = {"0123456789abcdef01234567", std::string(64, 't')};
  api.http = transport;
  start(api);

  auto c = client();
  c->send(http::verb::get, "/traffic-history?range=7d", server_->address());
  ASSERT_TRUE(transport->waitEntered(5s));
  c->close();
  // Well before the call's own 8 seconds run out, and as a cancellation.
  core::Error ended = transport->waitEnded(5s);
  EXPECT_TRUE(core::isError(ended, core::errCanceled)) << ended.message();

  auto other = client();
  expectFirstStatus(*other);
}

TEST_F(HttpServerTest, CloseCutsARequestInProgress) {
  auto bed = testing::AgentTestBed::start({.scripted = false, .enrolled = false});
  ASSERT_TRUE(bed.ok()) << bed.error().message();
  (*bed)->trustInThisProcess();
  MockServer* mock = &(*bed)->server();
  MockResponse slow = MockResponse::json(200, "{}");
  slow.delay = 20s;
  mock->setHandler([slow](const testing::RecordedRequest&) { return slow; });
  Options options;
  options.server = mock->url();
  start(newAPI({"0123456789abcdef01234567", std::string(64, 't')}, options));

  auto waiting = client();
  waiting->send(http::verb::get, "/traffic-history", server_->address());
  auto idle = client();
  ASSERT_TRUE(mock->waitForRequests(1, 10s));

  auto closing = Clock::now();
  server_->close();
  EXPECT_LT(Clock::now() - closing, 5s) << "close waited for the request";

  EXPECT_EQ(waiting->waitClosed(5s), std::optional<std::string>("")) << "cut without an answer";
  EXPECT_EQ(idle->waitClosed(5s), std::optional<std::string>(""));
  TestClient late(server_->port());
  EXPECT_FALSE(late.connected()) << "the listener is closed";
}

}  // namespace
}  // namespace mossgate::client
