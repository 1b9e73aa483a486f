#include "client/api/client_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "client/local_view.h"
#include "core/manual_clock.h"
#include "fixtures/agent_test_bed.h"

namespace mossgate::client {
namespace {

using testing::MockResponse;
using testing::RecordedRequest;
using namespace std::chrono_literals;

const core::Credentials kDevice{"0123456789abcdef01234567", std::string(64, 't')};

Options serverAt(std::string server) {
  Options options;
  options.server = std::move(server);
  return options;
}

std::string withStatus(std::string_view format, int status) {
  std::string text(format);
  return text.replace(text.find("%d"), 2, std::to_string(status));
}

// A transport that must never be reached.
class CountingTransport final : public platform::HttpsTransport {
 public:
  core::Result<platform::HttpResponse> send(const core::Context&,
                                            const platform::HttpRequest&) override {
    ++sends;
    return platform::HttpResponse{200, "{}", false};
  }
  std::atomic<int> sends{0};
};

class ClientAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Queued answers only, and no device.json: the calls carry their credentials.
    ASSERT_NO_FATAL_FAILURE(testing::startQueuedBed(bed_));
    server_ = &bed_->server();
  }

  ClientAPI api(const core::Credentials& creds = kDevice) const {
    return newAPI(creds, serverAt(server_->url()));
  }

  std::unique_ptr<testing::AgentTestBed> bed_;
  testing::MockServer* server_ = nullptr;
};

enum class Recognised { none, disabled, notFound };

struct StatusCase {
  const char* name;
  MockResponse response;
  bool sendId;
  bool wantAnswer;                       // false: the call expects no answer record
  long wantStatus;                       // of a successful call
  std::optional<std::string> wantError;  // none: success; "" : any error
  Recognised recognised = Recognised::none;
  core::Credentials wantRecord{};  // the answer of a successful call
};

TEST_F(ClientAPITest, MapsEveryStatusToItsResult) {
  // A complete object just over 1 MiB: the limit cuts it.
  std::string over = R"({"id":")" + std::string(platform::kMaxAnswerBytes, 'a') + R"("})";
  const std::vector<StatusCase> cases = {
      {"200 fills the answer",
       MockResponse::json(200, R"({"ID":"new","token":"x"} trailing)"),
       true,
       true,
       200,
       std::nullopt,
       Recognised::none,
       {"new", "x"}},
      {"200 with an empty body", MockResponse::json(200, ""), true, true, 200, ""},
      {"200 that is not JSON", MockResponse::json(200, "<html>"), true, true, 200, ""},
      {"200 over 1 MiB", MockResponse::json(200, over), true, true, 200, ""},
      {"200 without an answer record", MockResponse::json(200, "{}"), true, false, 200,
       withStatus(kUnexpectedStatus, 200)},
      {"201 is unexpected", MockResponse::json(201, "{}"), true, true, 201,
       withStatus(kUnexpectedStatus, 201)},
      {"204 leaves the answer empty", MockResponse{.status = 204}, true, true, 204, std::nullopt},
      {"302 is not followed", MockResponse{.status = 302, .headers = {{"Location", "/api/device/x"}}},
       true, true, 302, withStatus(kUnexpectedStatus, 302)},
      {"500 with the server's text", MockResponse::json(500, R"({"error":"磁盘已满"})"), true, true, 500,
       "磁盘已满"},
      {"500 names the member in any case", MockResponse::json(500, R"({"ERROR":"down"})"), true, true,
       500, "down"},
      {"500 that is not JSON", MockResponse{.status = 500, .body = "oops"}, true, true, 500,
       withStatus(kRequestFailed, 500)},
      {"500 with an empty text", MockResponse::json(500, R"({"error":""})"), true, true, 500,
       withStatus(kRequestFailed, 500)},
      {"404 without a body", MockResponse{.status = 404}, true, true, 404,
       withStatus(kRequestFailed, 404), Recognised::notFound},
      {"404 with the server's text", MockResponse::json(404, R"({"error":"no such range"})"), true, true,
       404, "no such range", Recognised::notFound},
      {"401 with the device's id", MockResponse::json(401, R"({"error":"token revoked"})"), true, true,
       401, std::string(kStateDisabled), Recognised::disabled},
      {"401 while enrolling", MockResponse::json(401, R"({"error":"绑定码无效"})"), false, true, 401,
       "绑定码无效"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    server_->enqueue("/api/device/case", c.response);
    ClientAPI client = api(c.sendId ? kDevice : core::Credentials{});
    core::Error error;
    if (c.wantAnswer) {
      auto r = client.call<core::Credentials>(core::Context::background(), "GET", "case");
      error = r.error();
      if (r.ok()) {
        EXPECT_EQ(r->status, c.wantStatus);
        EXPECT_EQ(r->answer, c.wantRecord);
      }
    } else {
      auto r = client.callJSON(core::Context::background(), "GET", "case", std::nullopt, {});
      error = r.error();
      if (r.ok()) {
        EXPECT_EQ(*r, c.wantStatus);
      }
    }
    if (!c.wantError) {
      EXPECT_FALSE(error) << error.message();
    } else {
      ASSERT_TRUE(error);
      if (!c.wantError->empty()) {
        EXPECT_EQ(error.message(), *c.wantError);
      }
    }
    // Recognised through a wrap, as the loops see them.
    core::Error wrapped = core::Error::wrap(error, "sync");
    EXPECT_EQ(core::isError(wrapped, errDisabled), c.recognised == Recognised::disabled);
    EXPECT_EQ(core::isError(wrapped, errNotFound), c.recognised == Recognised::notFound);
    EXPECT_EQ(server_->requests().size(), i + 1) << "one request per call, none followed";
  }
}

TEST_F(ClientAPITest, FilledAnswerHoldsTheDecodedRecord) {
  server_->enqueue("/api/device/enroll", MockResponse::json(200, R"({"id":"d1","TOKEN":"s1"})"));
  core::json::Object body{{"code", "123456"}};
  auto r = api({}).call<core::Credentials>(core::Context::background(), "POST", "enroll", &body);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->answer, (core::Credentials{"d1", "s1"}));
}

TEST_F(ClientAPITest, IgnoredAnswerAcceptsAnyObjectOrNull) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{}", true}, {"null", true}, {R"({"alias":"x","n":[1,2]})", true},
      {"", false},  {"[]", false},  {"\"text\"", false},
  };
  for (const auto& [body, accepted] : cases) {
    SCOPED_TRACE(body);
    server_->enqueue("/api/device/alias", MockResponse::json(200, body));
    auto r = api().call<IgnoredAnswer>(core::Context::background(), "POST", "alias");
    EXPECT_EQ(r.ok(), accepted) << r.error().message();
  }
}

struct HeaderCase {
  const char* name;
  core::Credentials creds;
  std::string delegation;
  bool withBody;
  std::vector<std::pair<std::string, std::optional<std::string>>> want;
};

TEST_F(ClientAPITest, SendsExactlyTheDeviceHeaders) {
  const std::string bearer = "Bearer " + kDevice.token;
  const std::vector<HeaderCase> cases = {
      {"device with a body and delegation",
       kDevice,
       "grant-7",
       true,
       {{"Content-Type", "application/json"},
        {"X-Device-ID", kDevice.id},
        {"Authorization", bearer},
        {"X-FRP-SSH-Delegation", "grant-7"}}},
      {"enrollment without a body",
       {},
       "",
       false,
       {{"Content-Type", std::nullopt},
        {"X-Device-ID", std::nullopt},
        {"Authorization", std::nullopt},
        {"X-FRP-SSH-Delegation", std::nullopt}}},
  };
  server_->setHandler([](const RecordedRequest&) { return MockResponse{.status = 204}; });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    ClientAPI client = api(c.creds);
    client.sshDelegation = c.delegation;
    core::Report report{3, {{"m1", "ok", "<&>"}}};
    auto r = client.call<IgnoredAnswer>(core::Context::background(), "POST", "report",
                                        c.withBody ? &report : nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();
    RecordedRequest seen = server_->requests().at(i);
    EXPECT_EQ(seen.target, "/api/device/report");
    for (const auto& [name, value] : c.want) EXPECT_EQ(seen.header(name), value) << name;
    EXPECT_EQ(seen.body, c.withBody ? core::json::encode(report) : "");
  }
}

TEST_F(ClientAPITest, JoinsTheServerAddressAsPlainText) {
  std::string base = server_->url();
  std::string upper = "HTTPS" + base.substr(5);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {base, "/api/device/config?after=7"},         {base + "/", "/api/device/config?after=7"},
      {base + "///", "/api/device/config?after=7"}, {base + "/mgmt/", "/mgmt/api/device/config?after=7"},
      {upper, "/api/device/config?after=7"},
  };
  server_->setHandler([](const RecordedRequest&) { return MockResponse{.status = 204}; });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    ClientAPI client = newAPI(kDevice, serverAt(cases[i].first));
    auto r = client.call<core::Snapshot>(core::Context::background(), "GET", "config?after=7");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(server_->requests().at(i).target, cases[i].second);
  }
}

TEST_F(ClientAPITest, RefusesAddressesBeforeAnyTraffic) {
  std::string hostPort = "127.0.0.1:" + std::to_string(server_->port());
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://" + hostPort, std::string(kNeedsHTTPS)}, {"HTTP://" + hostPort, std::string(kNeedsHTTPS)},
      {"ftp://" + hostPort, std::string(kNeedsHTTPS)},  {"", std::string(kNeedsHTTPS)},
      {"https://exa mple.com", std::nullopt},  // the parser's own error
  };
  for (const auto& [address, want] : cases) {
    SCOPED_TRACE(address);
    auto transport = std::make_shared<CountingTransport>();
    ClientAPI client = newAPI(kDevice, serverAt(address));
    client.http = transport;
    auto r = client.call<core::Snapshot>(core::Context::background(), "GET", "config?after=0");
    ASSERT_FALSE(r.ok());
    if (want) {
      EXPECT_EQ(r.error().message(), *want);
    } else {
      EXPECT_NE(r.error().message(), kNeedsHTTPS);
    }
    EXPECT_EQ(transport->sends.load(), 0);
  }
}

TEST_F(ClientAPITest, TransportFailuresAreErrors) {
  server_->setHandler(
      [](const RecordedRequest&) { return MockResponse{.status = 200, .body = "{}", .delay = 20s}; });
  // The limit belongs to the client's transport; it runs on the clock of the request's
  // context, moved on here once the server holds the request.
  ClientAPI client = newAPI(kDevice, serverAt(server_->url()), 300ms);
  auto clock = std::make_shared<core::ManualClock>();
  auto call = std::async(std::launch::async, [&] {
    return client.call<core::Snapshot>(core::Context::background(clock), "GET", "config?after=0");
  });
  ASSERT_TRUE(server_->waitForRequests(1, 10s));
  clock->advance(299ms);
  EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout) << "ended before its limit";
  clock->advance(1ms);
  auto r = call.get();
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(core::isError(r.error(), errNotFound));

  core::Context cancelled = core::Context::background().withCancel();
  cancelled.cancel();
  r = api().call<core::Snapshot>(cancelled, "GET", "config?after=0");
  EXPECT_TRUE(core::isError(r.error(), core::errCanceled)) << r.error().message();
}

TEST_F(ClientAPITest, CopiesWorkConcurrentlyOverOneTransport) {
  server_->setHandler(
      [](const RecordedRequest&) { return MockResponse::json(200, R"({"revision":5})"); });
  ClientAPI original = api();
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, copy = original] {
      for (int i = 0; i < 5; ++i) {
        auto r = copy.call<core::Snapshot>(core::Context::background(), "GET", "config?after=0");
        if (r.ok() && r->answer.revision == 5) ++succeeded;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), 20);
}

}  // namespace
}  // namespace mossgate::client
