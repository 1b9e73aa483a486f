// The agent's two loops against the mock management server and the stand-in frpc:
// state texts, reports, the published view, and recovery.
#include "client/agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <mutex>
#include <thread>

#include "client/tunnel/mapping_status.h"
#include "client/tunnel/tunnel_config.h"
#include "core/scope_exit.h"
#include "core/event_loop.h"
#include "core/json.h"
#include "core/log.h"
#include "core/manual_clock.h"
#include "fixtures/agent_test_bed.h"
#include "fixtures/frpc_standin.h"
#include "fixtures/mock_server.h"
#include "fixtures/program_run.h"
#include "fixtures/scoped_env.h"
#include "fixtures/wait_until.h"

namespace mossgate::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kMappingID = "65f0c0ffee0000000000abcd";

class AgentLoopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Queued answers only: each test says what the server answers, call by call.
    ASSERT_NO_FATAL_FAILURE(testing::startQueuedBed(bed_));
    server_ = &bed_->server();
    ca_ = bed_->certs().caPem;
    knobsEnv_ =
        std::make_unique<testing::ScopedEnv>("FRPC_STANDIN_KNOBS", (bed_->work() / "knobs").string());

    // A real local target that accepts connections, so the mapping probes "ready".
    target_.open(boost::asio::ip::tcp::v4());
    target_.bind({boost::asio::ip::address_v4::loopback(), 0});
    target_.listen();

    Options options;
    options.data = bed_->dataText();
    options.frpc = testing::standInFrpcPath();
    options.server = server_->url();
    creds_ = core::Credentials{std::string(24, 'd'), std::string(64, 't')};
    agent_ = std::make_unique<Agent>(core::sharedEventLoop(), newAPI(creds_, options), options, creds_);
  }

  void TearDown() override {
    ctx_.cancel();
    if (agent_) agent_->stopTunnel();
  }

  std::string snapshotJSON(std::uint64_t revision, const std::string& ca) const {
    core::Snapshot s;
    s.revision = revision;
    s.alias = "lab";
    s.host = "frp.example.com";
    s.port = 7000;
    s.token = std::string(32, 'x');
    s.ca = ca;
    core::Mapping m;
    m.id = kMappingID;
    m.name = "rdp";
    m.target = "127.0.0.1";
    m.local = target_.local_endpoint().port();
    m.remote = testing::freeLoopbackPort();
    m.enabled = true;
    m.version = 2;
    s.mappings.push_back(m);
    return core::json::encode(s);
  }

  std::vector<testing::RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<testing::RecordedRequest> found;
    for (auto& r : server_->requests()) {
      if (r.path == path) found.push_back(r);
    }
    return found;
  }

  // The process IDs of the stand-in frpc children started so far, as their record lists them.
  static std::vector<std::string> startedPids(const fs::path& record) {
    std::vector<std::string> pids;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("run ", 0) == 0) pids.push_back(line.substr(line.rfind(' ') + 1));
    }
    return pids;
  }

  std::unique_ptr<testing::AgentTestBed> bed_;
  testing::MockServer* server_ = nullptr;
  std::string ca_;
  std::unique_ptr<testing::ScopedEnv> knobsEnv_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor target_{io_};
  core::Credentials creds_;
  std::unique_ptr<Agent> agent_;
  core::Context ctx_ = core::Context::background().withCancel();
};

TEST_F(AgentLoopsTest, BeforeAnyConfigurationNothingIsReported) {
  EXPECT_EQ(core::json::encode(*agent_->view()),
            R"({"state":"服务已启动 · 正在连接","host":"","alias":"","revision":0,"mappings":[]})");
  server_->enqueue("/api/device/config", testing::MockResponse{.status = 204});
  EXPECT_TRUE(agent_->syncOnce(ctx_).ok());  // a 204 is polled again at once
  agent_->reportOnce(ctx_);
  EXPECT_EQ(agent_->view()->state, kStateConnected);
  EXPECT_EQ(agent_->view()->revision, 0u);
  EXPECT_TRUE(requestsTo("/api/device/report").empty());
  auto polls = requestsTo("/api/device/config");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].target, "/api/device/config?after=0");
  EXPECT_EQ(polls[0].header("X-Device-ID"), creds_.id);
}

TEST_F(AgentLoopsTest, AppliedConfigurationIsReportedAndTheServerRowsPublished) {
  server_->enqueue("/api/device/config", testing::MockResponse::json(200, snapshotJSON(5, ca_)));
  ASSERT_TRUE(agent_->syncOnce(ctx_).ok());
  const std::string rows = R"([{"id":")" + kMappingID +
                           R"(","device":"","name":"rdp","target":"127.0.0.1",)"
                           R"("local_port":1,"remote_port":2,"source":"","enabled":true,"version":2,)"
                           R"("status":"ready","upload":7,"download":8,"connections":1}])";
  server_->setHandler([&](const testing::RecordedRequest& r) {
    if (r.path == "/api/device/report") return testing::MockResponse::json(200, rows);
    return testing::MockResponse{.status = 204};
  });
  // The child needs a moment to serve its admin interface; until then the status is pending.
  std::string body;
  testing::waitUntil(
      [&] {
        agent_->reportOnce(ctx_);
        auto reports = requestsTo("/api/device/report");
        body = reports.empty() ? "" : reports.back().body;
        return body.find("ready") != std::string::npos;
      },
      5s, 100ms);
  EXPECT_EQ(body, R"({"revision":5,"results":[{"id":")" + kMappingID + R"(","status":"ready"}]})");
  auto view = agent_->view();
  EXPECT_EQ(view->state, kStateConnected);
  EXPECT_EQ(view->host, "frp.example.com");
  EXPECT_EQ(view->alias, "lab");
  EXPECT_EQ(view->revision, 5u);
  ASSERT_EQ(view->mappings->size(), 1u);
  EXPECT_EQ((*view->mappings)[0].upload, 7u);
  EXPECT_EQ(server_->requests().back().path, "/api/device/report");
}

TEST_F(AgentLoopsTest, FailedReportShowsLocalRowsAndDisabledDropsThem) {
  server_->enqueue("/api/device/config", testing::MockResponse::json(200, snapshotJSON(5, ca_)));
  ASSERT_TRUE(agent_->syncOnce(ctx_).ok());
  server_->enqueue("/api/device/report", testing::MockResponse::json(500, R"({"error":"x"})"));
  agent_->reportOnce(ctx_);
  auto view = agent_->view();
  EXPECT_EQ(view->state, kStateAwaitingServer);
  EXPECT_EQ(view->revision, 5u);
  ASSERT_EQ(view->mappings->size(), 1u);
  EXPECT_EQ((*view->mappings)[0].mapping.id, kMappingID);
  EXPECT_NE((*view->mappings)[0].status, "ready");  // only the server calls a mapping ready

  server_->enqueue("/api/device/report", testing::MockResponse::json(401, "{}"));
  agent_->reportOnce(ctx_);
  EXPECT_EQ(agent_->view()->state, kStateDisabled);
  EXPECT_TRUE(agent_->view()->mappings->empty());
}

TEST_F(AgentLoopsTest, DisabledPollStopsFrpcAndDropsTheConfiguration) {
  server_->enqueue("/api/device/config", testing::MockResponse::json(200, snapshotJSON(5, ca_)));
  ASSERT_TRUE(agent_->syncOnce(ctx_).ok());
  server_->enqueue("/api/device/config", testing::MockResponse::json(401, "{}"));
  EXPECT_TRUE(core::isError(agent_->syncOnce(ctx_).error(), errDisabled));
  agent_->reportOnce(ctx_);
  auto view = agent_->view();
  EXPECT_EQ(view->state, kStateDisabled);
  EXPECT_EQ(view->revision, 0u);
  EXPECT_TRUE(view->mappings->empty());
  EXPECT_TRUE(requestsTo("/api/device/report").empty());
  // The next poll asks from revision 0 again.
  server_->enqueue("/api/device/config", testing::MockResponse{.status = 204});
  EXPECT_TRUE(agent_->syncOnce(ctx_).ok());
  EXPECT_EQ(requestsTo("/api/device/config").back().target, "/api/device/config?after=0");
}

TEST_F(AgentLoopsTest, FailedApplyIsShownLoggedAndAskedForAgain) {
  server_->enqueue("/api/device/config",
                   testing::MockResponse::json(200, snapshotJSON(6, "not a certificate")));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(agent_->syncOnce(ctx_).ok());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("FRP configuration update: invalid FRP certificate authority\n"));
  agent_->reportOnce(ctx_);
  EXPECT_EQ(agent_->view()->state, kStateApplyFailed);
  EXPECT_EQ(agent_->view()->revision, 0u);

  server_->enqueue("/api/device/config", testing::MockResponse{.status = 204});
  EXPECT_TRUE(agent_->syncOnce(ctx_).ok());
  agent_->reportOnce(ctx_);
  EXPECT_EQ(agent_->view()->state, kStateApplyFailed);  // until an apply succeeds
  EXPECT_EQ(requestsTo("/api/device/config").back().target, "/api/device/config?after=0");

  server_->enqueue("/api/device/config", testing::MockResponse::json(200, snapshotJSON(7, ca_)));
  server_->enqueue("/api/device/report", testing::MockResponse::json(200, "[]"));
  EXPECT_TRUE(agent_->syncOnce(ctx_).ok());
  agent_->reportOnce(ctx_);
  EXPECT_EQ(agent_->view()->state, kStateConnected);
  EXPECT_EQ(agent_->view()->revision, 7u);
}

TEST_F(AgentLoopsTest, UnreachableServerShowsReconnecting) {
  server_->enqueue("/api/device/config", testing::MockResponse{.closeWithoutAnswer = true});
  EXPECT_FALSE(agent_->syncOnce(ctx_).ok());
  agent_->reportOnce(ctx_);
  EXPECT_EQ(agent_->view()->state, kStateReconnecting);
}

// After an outage the poll that is under way may be held by the server for its whole
// hold time; a report the server accepts meanwhile ends "reconnecting" at once (and only
// then: between polls that fail, the last poll's failure stands).
TEST_F(AgentLoopsTest, AcceptedReportEndsReconnectingWhileThePollIsHeld) {
  server_->enqueue("/api/device/config", testing::MockResponse::json(200, snapshotJSON(4, ca_)));
  ASSERT_TRUE(agent_->syncOnce(ctx_).ok());
  server_->enqueue("/api/device/config", testing::MockResponse{.closeWithoutAnswer = true});
  EXPECT_FALSE(agent_->syncOnce(ctx_).ok());
  server_->enqueue("/api/device/report", testing::MockResponse{.closeWithoutAnswer = true});
  agent_->reportOnce(ctx_);
  EXPECT_EQ(agent_->view()->state, kStateAwaitingServer);
  // No poll under way, and the last one failed: an accepted report alone does not hide it.
  server_->enqueue("/api/device/report", testing::MockResponse::json(200, "[]"));
  agent_->reportOnce(ctx_);
  EXPECT_EQ(agent_->view()->state, kStateReconnecting);

  server_->enqueue("/api/device/config", testing::MockResponse{.status = 204, .delay = 60s});
  std::thread held([&] { static_cast<void>(agent_->syncOnce(ctx_)); });
  testing::waitUntil([&] { return requestsTo("/api/device/config").size() >= 3; }, 10s, 10ms);
  ASSERT_EQ(requestsTo("/api/device/config").size(), 3u) << "the held poll never arrived";

  server_->enqueue("/api/device/report", testing::MockResponse::json(200, "[]"));
  agent_->reportOnce(ctx_);
  EXPECT_EQ(agent_->view()->state, kStateConnected);
  server_->enqueue("/api/device/report", testing::MockResponse::json(200, "[]"));
  agent_->reportOnce(ctx_);  // kept, not only shown once
  EXPECT_EQ(agent_->view()->state, kStateConnected);
  ctx_.cancel();
  held.join();
}

// Polls start at most once a second: a server (or a box in the path) answering 204 at
// once must not make the agent poll in a tight loop. A 204 that came after the usual
// hold is polled again at once, and errors are retried every 3 seconds. The loop runs on
// a manual clock, and so does the server's hold: time moves on in steps of 50 ms, each
// taken only once the loop (or the hold) is waiting, so no step passes while a request
// is on its way and every gap is exact.
TEST_F(AgentLoopsTest, SyncLoopPacesPollsAndRetriesErrorsEveryThreeSeconds) {
  using core::Clock;
  auto clock = std::make_shared<core::ManualClock>();
  core::Context ctx = core::Context::background(clock).withCancel();
  std::mutex mu;
  std::vector<Clock::time_point> starts;
  std::atomic<int> mode{0};  // 0: 204 at once, 1: 204 after a hold, 2: 500
  server_->setHandler([&](const testing::RecordedRequest&) {
    {
      std::lock_guard lock(mu);
      starts.push_back(clock->now());
    }
    testing::MockResponse r{.status = 204};
    if (mode == 1) static_cast<void>(core::pause(core::Context::background(clock), 1500ms));
    if (mode == 2) r = testing::MockResponse::json(500, "{}");
    return r;
  });
  constexpr auto kStep = 50ms;
  bool stalled = false;
  auto gapsDuring = [&](int m, std::chrono::milliseconds span) {
    std::size_t first;
    {
      std::lock_guard lock(mu);
      first = starts.size();
    }
    mode = m;
    for (auto left = span; left > 0ms && !stalled; left -= kStep) {
      stalled = !clock->waitForSleepers(1);
      clock->advance(kStep);
    }
    std::lock_guard lock(mu);
    std::vector<std::chrono::milliseconds> gaps;
    for (std::size_t i = first + 1; i < starts.size(); ++i) {
      gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(starts[i] - starts[i - 1]));
    }
    return gaps;
  };
  std::thread loop([&] { agent_->sync(ctx); });
  auto immediate = gapsDuring(0, 3500ms);
  auto held = gapsDuring(1, 5500ms);
  auto failing = gapsDuring(2, 10500ms);
  auto cancelled = std::chrono::steady_clock::now();
  ctx.cancel();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
  ASSERT_FALSE(stalled) << "the loop neither paused nor waited for the server";

  ASSERT_GE(immediate.size(), 2u);
  EXPECT_LE(immediate.size(), 4u) << "about one poll a second";
  for (auto gap : immediate) EXPECT_GE(gap, 900ms);
  // The first gap of each phase may still belong to the phase before.
  ASSERT_GE(held.size(), 2u);
  // Held 1.5 s, then at once: a pause of the one-second pacing on top would make 2.5 s.
  for (std::size_t i = 1; i < held.size(); ++i)
    EXPECT_LT(held[i], 2400ms) << "no pause after a held 204";
  ASSERT_GE(failing.size(), 2u);
  for (std::size_t i = 1; i < failing.size(); ++i) EXPECT_GE(failing[i], 2900ms);
  EXPECT_EQ(agent_->view()->state, kStateConnecting);  // nothing reported in between
}

TEST_F(AgentLoopsTest, FrpcKilledFromOutsideIsStartedAgain) {
  fs::path record = bed_->work() / "record";
  testing::ScopedEnv recordEnv("FRPC_STANDIN_RECORD", record.string());
  server_->enqueue("/api/device/config", testing::MockResponse::json(200, snapshotJSON(5, ca_)));
  ASSERT_TRUE(agent_->syncOnce(ctx_).ok());
  auto runPids = [&] { return startedPids(record); };
  testing::waitUntil([&] { return !runPids().empty(); }, 2s, 20ms);
  ASSERT_EQ(runPids().size(), 1u);

  ::testing::internal::CaptureStderr();
  ASSERT_EQ(testing::runProgram("/bin/kill", {"-KILL", runPids()[0]}).exitCode, 0);
  std::this_thread::sleep_for(300ms);  // the exit watcher notices the end
  agent_->reportOnce(ctx_);            // the next report pass starts frpc again
  testing::waitUntil([&] { return runPids().size() >= 2; }, 2s, 20ms);
  EXPECT_EQ(runPids().size(), 2u);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("FRP process exited: signal: killed"));
}

// The log of one session, line by line: each change told once, in the order it came,
// nothing on passes that changed nothing, and no secret in any line. The lines of the
// failures the loops already logged stay as they were, and are the only ones with
// their prefixes.
TEST_F(AgentLoopsTest, LogTellsEachChangeOnceAndNoSecret) {
  fs::path record = bed_->work() / "record";
  testing::ScopedEnv recordEnv("FRPC_STANDIN_RECORD", record.string());
  std::mutex mu;
  std::vector<std::string> logged;  // without the date and time
  core::setLogCopy([&](std::string_view line) {
    std::lock_guard lock(mu);
    std::string text(line.substr(std::string_view("2027/01/03 18:00:00 ").size()));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    logged.push_back(std::move(text));
  });
  core::ScopeExit endCopy{[] { core::setLogCopy(nullptr); }};  // also when an assertion ends the test
  auto lines = [&] {
    std::lock_guard lock(mu);
    return logged;
  };
  auto runPids = [&] { return startedPids(record); };
  // Report passes until the log holds `count` lines (a child needs a moment to serve
  // its admin interface), then three more passes, which must add nothing.
  auto reportUntil = [&](std::size_t count) {
    testing::waitUntil(
        [&] {
          agent_->reportOnce(ctx_);
          return lines().size() >= count;
        },
        10s, 50ms);
    for (int i = 0; i < 3; ++i) agent_->reportOnce(ctx_);
  };

  // A second mapping whose target refuses connections: its port is bound and never
  // listens, so no other test can take it meanwhile. The ports stay for the session.
  boost::asio::ip::tcp::acceptor refusing(io_);
  refusing.open(boost::asio::ip::tcp::v4());
  refusing.bind({boost::asio::ip::address_v4::loopback(), 0});
  const std::string downID = "65f0c0ffee0000000000dddd";
  const std::string rotatedToken(32, 'y');
  core::Snapshot session;
  ASSERT_TRUE(core::json::decode(snapshotJSON(5, ca_), session).ok());
  core::Mapping down = session.mappings[0];
  down.id = downID;
  down.name = "db";
  down.local = refusing.local_endpoint().port();
  down.remote = testing::freeLoopbackPort();
  session.mappings.push_back(down);
  auto withTwoMappings = [&](std::uint64_t revision, const std::string& token = std::string(32, 'x')) {
    core::Snapshot s = session;
    s.revision = revision;
    s.token = token;
    return core::json::encode(s);
  };
  std::atomic<bool> gone{false};  // every request dropped unanswered, however retried
  server_->setHandler([&](const testing::RecordedRequest& r) {
    if (gone) return testing::MockResponse{.closeWithoutAnswer = true};
    if (r.path == "/api/device/report") return testing::MockResponse::json(200, "[]");
    return testing::MockResponse{.status = 204};
  });
  const std::string config = "/api/device/config";
  auto poll = [&](testing::MockResponse answer) {
    server_->enqueue(config, std::move(answer));
    static_cast<void>(agent_->syncOnce(ctx_));
  };

  // Applied, then each mapping's state; the admin password of the first child.
  poll(testing::MockResponse::json(200, withTwoMappings(5)));
  reportUntil(5);
  auto adminPassword = [&] {
    std::string password;
    std::ifstream in(bed_->data() / "frpc.toml");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("webServer.password = \"", 0) == 0) password = line.substr(22, 48);
    }
    return password;
  };
  const std::string firstPassword = adminPassword();
  ASSERT_EQ(firstPassword.size(), 48u);
  // Refused, and refused again on the retry; a revision that reloads.
  poll(testing::MockResponse::json(200, snapshotJSON(6, "not a certificate")));
  poll(testing::MockResponse::json(200, snapshotJSON(6, "not a certificate")));
  poll(testing::MockResponse::json(200, withTwoMappings(7)));
  reportUntil(lines().size());
  // A rotated frp token needs a new frpc.
  poll(testing::MockResponse::json(200, withTwoMappings(8, rotatedToken)));
  reportUntil(lines().size());
  // The server lost for two polls and a report, then back.
  gone = true;
  static_cast<void>(agent_->syncOnce(ctx_));
  agent_->reportOnce(ctx_);
  static_cast<void>(agent_->syncOnce(ctx_));
  gone = false;
  poll(testing::MockResponse{.status = 204});
  // Disabled for two polls, then enabled with the configuration again.
  poll(testing::MockResponse::json(401, "{}"));
  poll(testing::MockResponse::json(401, "{}"));
  agent_->reportOnce(ctx_);
  poll(testing::MockResponse::json(200, withTwoMappings(9, rotatedToken)));
  std::size_t beforeStates = lines().size();
  reportUntil(beforeStates + 2);
  // frpc killed from outside. Its start fails at first, pass after pass with the same
  // error; then it is started again, its mappings as they were.
  auto pids = runPids();
  ASSERT_EQ(pids.size(), 3u);
  auto setKnobs = [&](const std::string& text) { std::ofstream(bed_->work() / "knobs") << text; };
  setKnobs("VERIFY_FAIL=1\n");
  ASSERT_EQ(testing::runProgram("/bin/kill", {"-KILL", pids[2]}).exitCode, 0);
  reportUntil(beforeStates + 4);
  setKnobs("");
  reportUntil(beforeStates + 5);
  testing::waitUntil([&] { return runPids().size() >= 4; }, 10s, 50ms);
  pids = runPids();
  ASSERT_EQ(pids.size(), 4u);
  const std::string lastPassword = adminPassword();
  ASSERT_EQ(lastPassword.size(), 48u);
  // The agent's own end.
  ctx_.cancel();
  agent_->stopTunnel();

  const std::string rdp = "Mapping \"rdp\" (" + kMappingID + ") ready";
  const std::string db = "Mapping \"db\" (" + downID + ") failing: " + std::string(kTargetDownMessage);
  std::vector<std::string> got = lines();
  ASSERT_GE(got.size(), 13u);
  // The error of the lost server is whatever the transport says; it stands in one line.
  std::string lost = got[12];
  EXPECT_THAT(lost, ::testing::StartsWith("Management server connection lost: "));
  EXPECT_THAT(
      got, ::testing::ElementsAre(
               "Management server connected", "frpc started, pid " + pids[0],
               "Configuration revision 5 applied, mappings published: 2", rdp, db,
               "FRP configuration update: invalid FRP certificate authority",
               "frpc reloaded the configuration, pid " + pids[0],
               "Configuration revision 7 applied, mappings published: 2",
               "frpc stopped by the agent, pid " + pids[0] + ": new tunnel server or login settings",
               "FRP process exited: signal: killed", "frpc started, pid " + pids[1],
               "Configuration revision 8 applied, mappings published: 2",
               // A report that fails is not a line of its own; a poll that fails is.
               lost, "Management server connection restored", "Device disabled by the management server",
               "frpc stopped by the agent, pid " + pids[1] + ": device disabled",
               "FRP process exited: signal: killed", "Device enabled again by the management server",
               "frpc started, pid " + pids[2], "Configuration revision 9 applied, mappings published: 2",
               rdp, db, "FRP process exited: signal: killed", "FRP recovery: frpc verify: exit status 1",
               "frpc restarted after it ended, pid " + pids[3],
               "frpc stopped by the agent, pid " + pids[3] + ": the agent is stopping"));
  for (const std::string& line : got) {
    for (const std::string& secret :
         {creds_.token, std::string(32, 'x'), rotatedToken, firstPassword, lastPassword}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace mossgate::client
