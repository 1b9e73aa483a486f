#include "client/dashboard/traffic_history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/manual_clock.h"
#include "fixtures/agent_test_bed.h"
#include "platform/https_transport.h"

namespace mossgate::client {
namespace {

using testing::MockResponse;
using namespace std::chrono_literals;

const core::Credentials kDevice{"0123456789abcdef01234567", std::string(64, 't')};
constexpr std::string_view kServerPath = "/api/device/traffic-history";

std::string bucket(std::string_view at = "2026-03-01T00:00:00Z") {
  return R"({"at":")" + std::string(at) + R"(","observed":true,"upload":1,"download":2})";
}

std::string summaryWith(int buckets) {
  std::string list;
  for (int i = 0; i < buckets; ++i) list += (i ? "," : "") + bucket();
  return R"({"today":{"upload":5,"download":6},"buckets":[)" + list +
         R"(],"sampled_at":"2026-03-01T00:00:05Z"})";
}

std::string errorBody(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}\n"; }

Request trafficRequest(std::string_view target, std::optional<std::string> fetchSite = {}) {
  Request req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:17789");
  if (fetchSite) req.set("Sec-Fetch-Site", *fetchSite);
  return req;
}

std::string bodyOf(const Response& res) { return res.body() ? *res.body() : ""; }

class TrafficHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Queued answers only, and no device.json: the calls carry their credentials.
    ASSERT_NO_FATAL_FAILURE(testing::startQueuedBed(bed_));
    server_ = &bed_->server();
    Options options;
    options.server = server_->url();
    api_ = newAPI(kDevice, options);
  }

  // The handler's answer, running its server call at once under `ctx`.
  Response handle(std::string_view target, const core::Context& ctx = core::Context::background(),
                  std::optional<std::string> fetchSite = {}) const {
    Reply reply = trafficHistory(trafficRequest(target, std::move(fetchSite)), api_, limit_);
    if (auto* pending = std::get_if<Pending>(&reply)) return pending->work(ctx);
    return std::get<Response>(std::move(reply));
  }

  std::unique_ptr<testing::AgentTestBed> bed_;
  testing::MockServer* server_ = nullptr;
  ClientAPI api_;
  InFlightLimit limit_{kTrafficInFlight};
};

struct TrafficCase {
  const char* name;
  std::string target;
  std::optional<MockResponse> answer;  // nullopt: the server must not be asked
  std::string wantForwarded;           // the server request's target
  unsigned wantStatus;
  std::optional<std::string> wantBody;     // nullopt: the server's summary re-encoded
  std::optional<std::string> fetchSite{};  // the browser's Sec-Fetch-Site
};

TEST_F(TrafficHistoryTest, ForwardsTheRangeAndMapsEveryOutcome) {
  const std::string fwd24 = std::string(kServerPath) + "?range=24h";
  const std::string unavailable = errorBody(kTrafficUnavailable);
  const std::vector<TrafficCase> cases = {
      {"no query: empty range, 24 buckets", "/traffic-history", MockResponse::json(200, summaryWith(24)),
       std::string(kServerPath) + "?range=", 200, std::nullopt},
      {"empty range", "/traffic-history?range=", MockResponse::json(200, summaryWith(24)),
       std::string(kServerPath) + "?range=", 200, std::nullopt},
      {"24 hours", "/traffic-history?range=24h", MockResponse::json(200, summaryWith(24)), fwd24, 200,
       std::nullopt},
      {"first of two values counts", "/traffic-history?range=7d&range=30d",
       MockResponse::json(200, summaryWith(7)), std::string(kServerPath) + "?range=7d", 200,
       std::nullopt},
      {"30 days after another parameter", "/traffic-history?x=1&range=30d",
       MockResponse::json(200, summaryWith(30)), std::string(kServerPath) + "?range=30d", 200,
       std::nullopt},
      {"escaped value is decoded", "/traffic-history?range=%37d",
       MockResponse::json(200, summaryWith(7)), std::string(kServerPath) + "?range=7d", 200,
       std::nullopt},
      {"capital H", "/traffic-history?range=24H", std::nullopt, "", 400, errorBody(kTrafficBadRange)},
      {"unknown range", "/traffic-history?range=1d", std::nullopt, "", 400, errorBody(kTrafficBadRange)},
      {"first value wins even when bad", "/traffic-history?range=week&range=7d", std::nullopt, "", 400,
       errorBody(kTrafficBadRange)},
      {"one bucket short", "/traffic-history?range=24h", MockResponse::json(200, summaryWith(23)), fwd24,
       502, unavailable},
      {"7 days answered with 24 buckets", "/traffic-history?range=7d",
       MockResponse::json(200, summaryWith(24)), std::string(kServerPath) + "?range=7d", 502,
       unavailable},
      {"null buckets", "/traffic-history", MockResponse::json(200, R"({"buckets":null})"),
       std::string(kServerPath) + "?range=", 502, unavailable},
      {"disabled device", "/traffic-history?range=24h",
       MockResponse::json(401, R"({"error":"token revoked"})"), fwd24, 401, errorBody(kTrafficDisabled)},
      {"server without history", "/traffic-history?range=24h", MockResponse{.status = 404}, fwd24, 503,
       errorBody(kTrafficUnsupported)},
      {"server's own error text is not passed on", "/traffic-history?range=24h",
       MockResponse::json(403, R"({"error":"forbidden by policy"})"), fwd24, 502, unavailable},
      {"server failure", "/traffic-history?range=24h", MockResponse::json(500, "{}"), fwd24, 502,
       unavailable},
      {"no content counts as zero buckets", "/traffic-history?range=24h", MockResponse{.status = 204},
       fwd24, 502, unavailable},
      {"success other than 200", "/traffic-history?range=24h", MockResponse::json(202, summaryWith(24)),
       fwd24, 502, unavailable},
      {"body that is not JSON", "/traffic-history?range=24h", MockResponse::json(200, "<html>"), fwd24,
       502, unavailable},
      {"wrong member type", "/traffic-history?range=24h",
       MockResponse::json(200, R"({"today":{"upload":"many"}})"), fwd24, 502, unavailable},
      {"connection dropped", "/traffic-history?range=24h", MockResponse{.closeWithoutAnswer = true},
       fwd24, 502, unavailable},
      // The page's own fetch, and an address opened directly, are forwarded; another
      // site's request costs no server call.
      {"the page's own fetch", "/traffic-history?range=24h", MockResponse::json(200, summaryWith(24)),
       fwd24, 200, std::nullopt, "same-origin"},
      {"opened directly", "/traffic-history?range=24h", MockResponse::json(200, summaryWith(24)), fwd24,
       200, std::nullopt, "none"},
      {"another site", "/traffic-history?range=24h", std::nullopt, "", 403, errorBody(kTrafficCrossSite),
       "cross-site"},
      {"another port of this machine", "/traffic-history?range=24h", std::nullopt, "", 403,
       errorBody(kTrafficCrossSite), "same-site"},
      {"another site with a bad range", "/traffic-history?range=24H", std::nullopt, "", 403,
       errorBody(kTrafficCrossSite), "cross-site"},
      {"an empty value", "/traffic-history?range=24h", std::nullopt, "", 403,
       errorBody(kTrafficCrossSite), ""},
  };
  for (const TrafficCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = server_->requests().size();
    // A handler rather than a queue: the client may retry a dropped connection.
    MockResponse answer = c.answer.value_or(MockResponse{.status = 500});
    server_->setHandler([answer](const testing::RecordedRequest&) { return answer; });
    Response res = handle(c.target, core::Context::background(), c.fetchSite);
    EXPECT_EQ(res.result_int(), c.wantStatus);
    EXPECT_EQ(res[http::field::content_type], "application/json; charset=utf-8");
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    if (c.wantBody) {
      EXPECT_EQ(bodyOf(res), *c.wantBody);
    } else {
      core::TrafficSummary sent;
      ASSERT_TRUE(core::json::decode(c.answer->body, sent).ok());
      EXPECT_EQ(bodyOf(res), core::json::encode(sent) + "\n");
    }
    auto requests = server_->requests();
    if (!c.answer) {
      EXPECT_EQ(requests.size(), before) << "the server must not be asked";
      continue;
    }
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests[before].method, "GET");
    EXPECT_EQ(requests[before].target, c.wantForwarded);
    EXPECT_EQ(requests[before].header("X-Device-ID"), kDevice.id);
  }
}

// While kTrafficInFlight calls hold their slots, one more is answered 503 at once
// without a server call; a slot is given back when its work has gone.
TEST_F(TrafficHistoryTest, CallsBeyondTheInFlightLimitAreAnsweredAtOnce) {
  server_->setHandler(
      [](const testing::RecordedRequest&) { return MockResponse::json(200, summaryWith(24)); });
  std::vector<Pending> held;
  for (std::size_t i = 0; i < kTrafficInFlight; ++i) {
    Reply reply = trafficHistory(trafficRequest("/traffic-history"), api_, limit_);
    ASSERT_TRUE(std::holds_alternative<Pending>(reply)) << i;
    held.push_back(std::get<Pending>(std::move(reply)));
  }
  Reply over = trafficHistory(trafficRequest("/traffic-history"), api_, limit_);
  ASSERT_TRUE(std::holds_alternative<Response>(over));
  const Response& busy = std::get<Response>(over);
  EXPECT_EQ(busy.result_int(), 503u);
  EXPECT_EQ(busy[http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(bodyOf(busy), errorBody(kTrafficBusy));
  // A bad range is still told as such, and takes no slot.
  EXPECT_EQ(handle("/traffic-history?range=1d").result_int(), 400u);
  EXPECT_TRUE(server_->requests().empty());

  EXPECT_EQ(held.back().work(core::Context::background()).result_int(), 200u);
  held.pop_back();
  EXPECT_EQ(handle("/traffic-history").result_int(), 200u);
  EXPECT_EQ(server_->requests().size(), 2u);
}

TEST_F(TrafficHistoryTest, ReencodesOnlyTheKnownMembersKeepingTimesAsReceived) {
  std::string list;
  for (int i = 0; i < 7; ++i) {
    list += (i ? "," : "") + std::string(R"({"AT":"2026-03-0)") + std::to_string(i + 1) +
            R"(T08:00:00.250+08:00","Observed":)" + (i % 2 ? "false" : "true") + R"(,"upload":)" +
            std::to_string(i) + R"(,"download":10,"extra":[1]})";
  }
  server_->enqueue(std::string(kServerPath),
                   MockResponse::json(200, R"({"today":{"upload":1,"download":2,"x":3},"buckets":[)" +
                                               list + R"(],"note":"<b>"})"));
  Response res = handle("/traffic-history?range=7d");
  ASSERT_EQ(res.result_int(), 200u);

  std::string want = R"({"today":{"upload":1,"download":2},"buckets":[)";
  for (int i = 0; i < 7; ++i) {
    want += (i ? "," : "") + std::string(R"({"at":"2026-03-0)") + std::to_string(i + 1) +
            R"(T08:00:00.25+08:00","observed":)" + (i % 2 ? "false" : "true") + R"(,"upload":)" +
            std::to_string(i) + R"(,"download":10})";
  }
  // No sampling time from the server: the zero time, which the page shows as none.
  want += R"(],"sampled_at":"0001-01-01T00:00:00Z"})";
  EXPECT_EQ(bodyOf(res), want + "\n");
}

// Records the context each call gets and waits until it ends.
class WaitingTransport final : public platform::HttpsTransport {
 public:
  core::Result<platform::HttpResponse> send(const core::Context& ctx,
                                            const platform::HttpRequest&) override {
    deadline = ctx.deadline();
    calledAt = ctx.now();
    entered.set_value();
    ctx.wait();
    return ctx.err();
  }
  std::optional<core::Context::Clock::time_point> deadline;
  core::Context::Clock::time_point calledAt;
  std::promise<void> entered;  // set anew before each call
};

TEST_F(TrafficHistoryTest, ServerCallHasEightSecondsAndEndsWithTheBrowserRequest) {
  auto transport = std::make_shared<WaitingTransport>();
  ClientAPI api = api_;
  api.http = transport;
  auto clock = std::make_shared<core::ManualClock>();
  core::Context browser = core::Context::background(clock).withTimeout(200ms);
  auto fetched = std::async(std::launch::async, [&] {
    return fetchTrafficHistory(browser, api, *selectTrafficRange("range=24h"));
  });
  transport->entered.get_future().wait();
  clock->advance(200ms);
  Response res = fetched.get();

  EXPECT_EQ(res.result_int(), 502u);
  EXPECT_EQ(bodyOf(res), errorBody(kTrafficUnavailable));
  ASSERT_TRUE(transport->deadline.has_value());
  // The browser's own deadline is the nearer one here.
  EXPECT_LE(*transport->deadline - transport->calledAt, 200ms);

  api.http = transport;
  transport->entered = {};
  core::Context open = core::Context::background(clock).withCancel();
  fetched = std::async(std::launch::async,
                       [&] { return fetchTrafficHistory(open, api, *selectTrafficRange("")); });
  transport->entered.get_future().wait();
  open.cancel();
  res = fetched.get();
  EXPECT_EQ(res.result_int(), 502u);
  ASSERT_TRUE(transport->deadline.has_value());
  auto limit = *transport->deadline - transport->calledAt;
  EXPECT_GT(limit, 7s);
  EXPECT_LE(limit, 8s);
}

TEST_F(TrafficHistoryTest, SlowServerIsGivenUpWhenTheRequestEnds) {
  MockResponse slow = MockResponse::json(200, summaryWith(24));
  slow.delay = 10s;
  server_->enqueue(std::string(kServerPath), slow);
  auto clock = std::make_shared<core::ManualClock>();
  auto started = std::chrono::steady_clock::now();
  auto handled = std::async(std::launch::async, [&] {
    return handle("/traffic-history", core::Context::background(clock).withTimeout(300ms));
  });
  ASSERT_TRUE(server_->waitForRequests(1, 10s));
  clock->advance(300ms);
  Response res = handled.get();
  EXPECT_EQ(res.result_int(), 502u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace mossgate::client
