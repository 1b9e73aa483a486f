#include "client/tunnel/status_collection.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/tunnel/admin_status_query.h"
#include "client/tunnel/mapping_status.h"
#include "core/manual_clock.h"
#include "fixtures/admin_stub.h"

namespace mossgate::client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::AdminStub;
using namespace std::chrono_literals;

const std::string kPassword = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a6978";

// The test ports' sockets are used only synchronously, so one event loop that never
// runs serves them all and costs its descriptors once, however many ports a test opens.
asio::io_context& portsIo() {
  static asio::io_context io;
  return io;
}

// A loopback port that completes every handshake (the kernel queues the connections;
// nobody needs to accept them for a probe to succeed).
class ListeningPort {
 public:
  explicit ListeningPort(const char* address = "127.0.0.1",
                         int backlog = tcp::socket::max_listen_connections) {
    tcp::endpoint endpoint(asio::ip::make_address(address), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen(backlog);
    acceptor_.non_blocking(true);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // How many connections were made to this port since the last call: accepts all that
  // wait in the queue (a probe's closed connection waits there too), then once more
  // after a moment, in case the last handshake was still on its way.
  int takeConnections() {
    int taken = 0;
    for (int round = 0; round < 2; ++round) {
      if (round) std::this_thread::sleep_for(50ms);
      for (;;) {
        boost::system::error_code ec;
        tcp::socket accepted(portsIo());
        acceptor_.accept(accepted, ec);
        if (ec) break;
        ++taken;
      }
    }
    return taken;
  }

 protected:
  tcp::acceptor acceptor_{portsIo()};
};

// A port whose accept queue is full: further handshakes go unanswered, so a probe
// can only end by its time limit.
class SilentPort : public ListeningPort {
 public:
  SilentPort() : ListeningPort("127.0.0.1", 0) {
    filler_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
  }

 private:
  tcp::socket filler_{portsIo()};
};

// A port nobody listens on: connecting is refused at once.
std::uint16_t closedPort() {
  ListeningPort gone;
  return gone.port();
}

core::Mapping mapping(std::string id, std::uint16_t port, bool enabled = true,
                      std::string target = "127.0.0.1") {
  core::Mapping m;
  m.id = std::move(id);
  m.device = "dev";
  m.name = "mapping " + m.id;
  m.target = std::move(target);
  m.local = port;
  m.remote = 20000;
  m.enabled = enabled;
  return m;
}

std::vector<std::string> statuses(const std::vector<core::MappingResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.status);
  return out;
}

std::string running(const std::string& name) {
  return R"({"name":")" + name + R"(","status":"running","err":""})";
}

const std::string kReady(kStatusReady);
const std::string kPending(kStatusPending);
const std::string kDisabled(kStatusDisabled);
const std::string kTargetDown(kStatusTargetDown);
const std::string kError(kStatusError);

class StatusCollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AdminStub::start(kPassword);
    ASSERT_TRUE(started.ok()) << started.error().message();
    stub_ = std::move(*started);
  }

  std::vector<core::MappingResult> collect(const std::vector<core::Mapping>& mappings,
                                           const std::string& password = kPassword) {
    return collectFrom(ctx_, stub_->address(), password, mappings);
  }

  // readResults on a loop of the test's own, run here in virtual time: each handler
  // the loop runs costs a millisecond of the clock, and once the loop has been quiet
  // for a moment (only silent peers and timers are left) the clock moves on to its
  // next scheduled call at once. No time limit of the collection is waited out.
  std::vector<core::MappingResult> collectFrom(const core::Context& ctx, const std::string& address,
                                               const std::string& password,
                                               const std::vector<core::Mapping>& mappings) {
    loop_.restart();  // the last collection's end of work stopped it
    auto work = asio::make_work_guard(loop_);
    auto results = std::async(std::launch::async,
                              [&] { return readResults(loop_, ctx, address, password, mappings); });
    bool started = false;  // not before the collection's first handler: it has yet to post
    auto quiet = 0ms;
    while (results.wait_for(0s) != std::future_status::ready) {
      if (loop_.run_one_for(1ms) > 0) {
        started = true;
        quiet = 0ms;
        clock_->advance(1ms);
        continue;
      }
      if ((quiet += 1ms) < kQuiet) continue;
      quiet = 0ms;
      std::optional<core::Clock::time_point> next = clock_->nextCall();
      if (started && next) clock_->advance(*next - clock_->now());
    }
    return results.get();
  }

  // How long the loop stays quiet before the clock jumps: longer than a loopback peer
  // (the admin stub's thread) takes to answer.
  static constexpr auto kQuiet = 20ms;

  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  core::Context ctx_ = core::Context::background(clock_).withCancel();
  asio::io_context loop_{1};
  std::unique_ptr<AdminStub> stub_;
  ListeningPort target_;
};

TEST_F(StatusCollectionTest, ReadResultsSendsOneAuthenticatedStatusQuery) {
  // Passwords of every length modulo 3 exercise the encoder's padding.
  for (std::string password : {kPassword, std::string("p"), std::string("pw"), std::string("pwd")}) {
    SCOPED_TRACE(password);
    auto stub = AdminStub::start(password);
    ASSERT_TRUE(stub.ok()) << stub.error().message();
    (*stub)->setAnswer({.status = 200, .body = "{\"tcp\":[" + running("dev.m1") + "]}"});
    auto results = collectFrom(ctx_, (*stub)->address(), password, {mapping("m1", target_.port())});
    auto requests = (*stub)->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/status");
    EXPECT_TRUE(requests[0].authorized) << requests[0].authorization;
    EXPECT_EQ(statuses(results), std::vector<std::string>{kReady});
  }
}

TEST_F(StatusCollectionTest, ReadResultsWithoutAdminAddressAsksNothing) {
  stub_->setAnswer({.status = 200, .body = "{\"tcp\":[" + running("dev.m1") + "]}"});
  auto results = collectFrom(ctx_, "", kPassword,
                             {mapping("m1", target_.port()), mapping("m2", target_.port(), false)});
  EXPECT_EQ(statuses(results), (std::vector<std::string>{kPending, kDisabled}));
  EXPECT_EQ(results[0].id, "m1");
  EXPECT_EQ(results[1].id, "m2");
  EXPECT_TRUE(stub_->requests().empty());
}

TEST_F(StatusCollectionTest, ReadResultsWithoutMappingsStillQueries) {
  stub_->setAnswer({.status = 200, .body = R"({"tcp":[]})"});
  EXPECT_TRUE(collect({}).empty());
  EXPECT_EQ(stub_->requests().size(), 1u);
}

struct AnswerCase {
  const char* name;
  int status;
  std::string body;
  std::string password;
  std::string want;  // the status of one enabled mapping "m1" with a listening target
  std::string message = "";
};

TEST_F(StatusCollectionTest, ReadResultsTrustsOnlyAWellFormedAnswer) {
  const std::string runningM1 = running("dev.m1");
  // A valid answer of exactly the size limit, and the same padded one byte past it.
  std::string atLimit = "{\"tcp\":[" + runningM1 + "]";
  atLimit += std::string(kMaxAdminAnswerBytes - atLimit.size() - 1, ' ') + "}";
  std::string overLimit = atLimit;
  overLimit.insert(overLimit.size() - 1, " ");

  const std::vector<AnswerCase> cases = {
      {"running entry", 200, "{\"tcp\":[" + runningM1 + "]}", kPassword, kReady},
      {"wrong password gets 401", 200, "{\"tcp\":[" + runningM1 + "]}", "wrong", kPending},
      {"status other than 200", 500, "{\"tcp\":[" + runningM1 + "]}", kPassword, kPending},
      {"not JSON", 200, "<html>busy</html>", kPassword, kPending},
      {"empty body", 200, "", kPassword, kPending},
      {"cut short", 200, "{\"tcp\":[" + runningM1, kPassword, kPending},
      {"top level array", 200, "[" + runningM1 + "]", kPassword, kPending},
      {"null answer", 200, "null", kPassword, kPending},
      {"tcp not a list", 200, R"({"tcp":{"name":"dev.m1","status":"running"}})", kPassword, kPending},
      {"entry not an object", 200, R"({"tcp":["dev.m1"]})", kPassword, kPending},
      {"status of the wrong type", 200, R"({"tcp":[{"name":"dev.m1","status":1}]})", kPassword,
       kPending},
      {"other member of the wrong shape", 200, "{\"tcp\":[" + runningM1 + "],\"version\":3}", kPassword,
       kPending},
      {"other member listing proxies", 200,
       "{\"udp\":[{\"name\":\"dev.x\"}],\"tcp\":[" + runningM1 + "],\"http\":null}", kPassword, kReady},
      {"member names in any case", 200, R"({"tcp":[{"NAME":"dev.m1","Status":"running","ERR":""}]})",
       kPassword, kReady},
      {"tcp only in lower case", 200, "{\"TCP\":[" + runningM1 + "]}", kPassword, kPending},
      {"null entry is skipped", 200, "{\"tcp\":[null," + runningM1 + "]}", kPassword, kReady},
      {"answer of exactly the limit", 200, atLimit, kPassword, kReady},
      {"answer over the limit", 200, overLimit, kPassword, kPending},
      // What frpc answers while it is not logged in to its server.
      {"no proxy at all", 200, "{}", kPassword, kPending, std::string(kNotLoggedInMessage)},
      {"no proxy at all, spaced", 200, " { } ", kPassword, kPending, std::string(kNotLoggedInMessage)},
      {"every proxy waiting, after a reload without a session", 200,
       R"({"tcp":[{"name":"dev.m1","status":"wait start"},{"name":"dev.m9","status":"wait start"}]})",
       kPassword, kPending, std::string(kNotLoggedInMessage)},
      {"one proxy waiting beside a running one", 200,
       R"({"tcp":[{"name":"dev.m1","status":"wait start"},)" + running("dev.m9") + "]}", kPassword,
       kPending},
      {"empty tcp list", 200, R"({"tcp":[]})", kPassword, kPending},
      {"other kinds only", 200, R"({"udp":[]})", kPassword, kPending},
      {"empty object with status 500", 500, "{}", kPassword, kPending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub_->setAnswer({.status = c.status, .body = c.body});
    auto results = collect({mapping("m1", target_.port())}, c.password);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, c.want);
    EXPECT_EQ(results[0].message, c.message);
  }
}

struct EntryCase {
  const char* name;
  std::string entries;  // the members of "tcp"
  std::vector<core::MappingResult> want;
};

TEST_F(StatusCollectionTest, ReadResultsMatchesEntriesByTheirKey) {
  const std::string down(kTargetDownMessage);
  const std::vector<core::Mapping> mappings = {
      mapping("m1", target_.port()),
      mapping("m2", closedPort()),
      mapping("x.y", target_.port()),
      mapping("m4", target_.port(), false),
  };
  const std::vector<EntryCase> cases = {
      {"device prefix, none, two dots",
       running("dev.m1") + "," + running("dev.m2") + "," + running("dev.x.y") + "," + running("dev.m4"),
       {{"m1", kReady, ""}, {"m2", kTargetDown, down}, {"x.y", kReady, ""}, {"m4", kDisabled, ""}}},
      {"a name without a dot is its own key",
       running("m1") + "," + running("y"),
       {{"m1", kReady, ""}, {"m2", kPending, ""}, {"x.y", kPending, ""}, {"m4", kDisabled, ""}}},
      {"error text wins over running, without a probe",
       R"({"name":"dev.m1","status":"running","err":"port already used"},)"
       R"({"name":"dev.m2","status":"start error","err":"连接失败"})",
       {{"m1", kError, "port already used"},
        {"m2", kError, "连接失败"},
        {"x.y", kPending, ""},
        {"m4", kDisabled, ""}}},
      {"anything but exactly running stays pending",
       R"({"name":"dev.m1","status":"Running"},{"name":"dev.m2","status":"wait start"},)"
       R"({"name":"dev.x.y","status":""})",
       {{"m1", kPending, ""}, {"m2", kPending, ""}, {"x.y", kPending, ""}, {"m4", kDisabled, ""}}},
      {"a later entry replaces an earlier one",
       R"({"name":"dev.m1","status":"running","err":"old"},)" + running("other.m1") + "," +
           running("dev.m2") + R"(,{"name":"m2","status":"new"})",
       {{"m1", kReady, ""}, {"m2", kPending, ""}, {"x.y", kPending, ""}, {"m4", kDisabled, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub_->setAnswer({.status = 200, .body = "{\"tcp\":[" + c.entries + "]}"});
    EXPECT_EQ(collect(mappings), c.want);
  }
}

TEST_F(StatusCollectionTest, ReadResultsProbesIPv6TargetsInBrackets) {
  std::optional<ListeningPort> v6;
  try {
    v6.emplace("::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  stub_->setAnswer({.status = 200, .body = "{\"tcp\":[" + running("dev.v6") + "]}"});
  auto results = collect({mapping("v6", v6->port(), true, "::1")});
  EXPECT_EQ(statuses(results), std::vector<std::string>{kReady});
}

TEST_F(StatusCollectionTest, ReadResultsProbesEveryRunningMappingBeyondSixteen) {
  std::vector<core::Mapping> mappings;
  std::string entries;
  for (int i = 0; i < 40; ++i) {
    std::string id = "m" + std::to_string(i);
    mappings.push_back(mapping(id, i % 10 == 9 ? closedPort() : target_.port()));
    entries += (i ? "," : "") + running("dev." + id);
  }
  stub_->setAnswer({.status = 200, .body = "{\"tcp\":[" + entries + "]}"});
  auto start = clock_->now();
  auto results = collect(mappings);
  auto elapsed = clock_->now() - start;
  ASSERT_EQ(results.size(), mappings.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].id, mappings[i].id);
    EXPECT_EQ(results[i].status, i % 10 == 9 ? kTargetDown : kReady) << i;
  }
  // Every probe ended by itself: nothing waits for a time limit that no probe needs.
  EXPECT_LT(elapsed, 850ms);
}

// Fifteen silent targets hold their slots while the sixteenth slot works through the
// answering ones; the last silent target starts only after those, well after the first
// fifteen, and still gets its full 850 ms from its own start, no more.
// Every target is its own, as mappings of one target share a single probe.
TEST_F(StatusCollectionTest, ReadResultsTimesEachProbeFromItsOwnStart) {
  std::deque<SilentPort> silent;
  std::deque<ListeningPort> answering;
  std::vector<core::Mapping> mappings;
  std::string entries;
  const int kSilentFirst = 15, kAnswering = 200;
  for (int i = 0; i < kSilentFirst + kAnswering + 1; ++i) {
    bool answers = i >= kSilentFirst && i < kSilentFirst + kAnswering;
    std::string id = "m" + std::to_string(i);
    mappings.push_back(
        mapping(id, answers ? answering.emplace_back().port() : silent.emplace_back().port()));
    entries += (i ? "," : "") + running("dev." + id);
  }
  stub_->setAnswer({.status = 200, .body = "{\"tcp\":[" + entries + "]}"});
  auto start = clock_->now();
  auto results = collect(mappings);
  auto elapsed = clock_->now() - start;
  for (std::size_t i = 0; i < results.size(); ++i) {
    bool answers = i >= kSilentFirst && i < kSilentFirst + kAnswering;
    EXPECT_EQ(results[i].status, answers ? kReady : kTargetDown) << i;
  }
  EXPECT_GE(elapsed, 850ms);
  EXPECT_LT(elapsed, 1700ms);
  // Each answering probe ends in a handler of its own, which costs a millisecond here,
  // before the last silent probe starts: its time limit is counted from then.
  EXPECT_GE(elapsed, 850ms + kAnswering * 1ms);
}

// 17 probes of 17 targets that can only time out: with 16 slots they take two rounds
// of 850 ms.
TEST_F(StatusCollectionTest, ReadResultsLimitsProbesInTimeAndNumber) {
  std::deque<SilentPort> silent(17);
  std::vector<core::Mapping> mappings;
  std::string entries;
  for (int i = 0; i < 17; ++i) {
    std::string id = "s" + std::to_string(i);
    mappings.push_back(mapping(id, silent[i].port()));
    entries += (i ? "," : "") + running("dev." + id);
  }
  stub_->setAnswer({.status = 200, .body = "{\"tcp\":[" + entries + "]}"});
  auto start = clock_->now();
  auto results = collect(mappings);
  auto elapsed = clock_->now() - start;
  for (const auto& r : results) {
    EXPECT_EQ(r.status, kTargetDown) << r.id;
    EXPECT_EQ(r.message, kTargetDownMessage) << r.id;
  }
  EXPECT_GE(elapsed, 1600ms);
  EXPECT_LT(elapsed, 5s);
}

// Mappings of one target (address and port) share one connect per collection, and its
// result goes to each of them; a mapping that is not probed keeps its own status.
TEST_F(StatusCollectionTest, ReadResultsConnectsOncePerDistinctTarget) {
  std::deque<ListeningPort> listening(3);
  SilentPort silent;
  const std::uint16_t refused = closedPort();
  struct Place {
    std::string target;
    std::uint16_t port;
    std::string status;  // what a running mapping there gets
  };
  const std::vector<Place> places = {
      {"127.0.0.1", listening[0].port(), kReady},
      {"127.0.0.1", refused, kTargetDown},
      {"127.0.0.1", listening[1].port(), kReady},
      {"127.0.0.1", silent.port(), kTargetDown},
      // The port of a listener on another address is another target.
      {"127.0.0.2", listening[0].port(), kTargetDown},
      {"127.0.0.1", listening[2].port(), kReady},
  };
  const std::string down(kTargetDownMessage);
  std::vector<core::Mapping> mappings;
  std::vector<core::MappingResult> want;
  std::string entries;
  for (int i = 0; i < 60; ++i) {
    const Place& place = places[i % places.size()];
    std::string id = "m" + std::to_string(i);
    mappings.push_back(mapping(id, place.port, true, place.target));
    entries += (i ? "," : "") + running("dev." + id);
    want.push_back({id, place.status, place.status == kTargetDown ? down : ""});
  }
  // Mappings of a probed target that frpc does not run, or that are switched off, are
  // not given its result.
  mappings.push_back(mapping("off", listening[0].port(), false));
  want.push_back({"off", kDisabled, ""});
  mappings.push_back(mapping("failed", listening[1].port()));
  entries += R"(,{"name":"dev.failed","status":"running","err":"port in use"})";
  want.push_back({"failed", kError, "port in use"});
  mappings.push_back(mapping("waiting", listening[2].port()));
  entries += R"(,{"name":"dev.waiting","status":"wait start","err":""})";
  want.push_back({"waiting", kPending, ""});
  mappings.push_back(mapping("down-waiting", refused));
  want.push_back({"down-waiting", kPending, ""});

  stub_->setAnswer({.status = 200, .body = "{\"tcp\":[" + entries + "]}"});
  for (int collection = 0; collection < 2; ++collection) {
    SCOPED_TRACE(collection);
    EXPECT_EQ(collect(mappings), want);
    for (ListeningPort& port : listening) EXPECT_EQ(port.takeConnections(), 1);
  }
}

TEST_F(StatusCollectionTest, ReadResultsGivesUpOnAHungAdminInterface) {
  stub_->setAnswer({.hang = true});
  auto start = clock_->now();
  auto results = collect({mapping("m1", target_.port()), mapping("m2", target_.port(), false)});
  auto elapsed = clock_->now() - start;
  EXPECT_EQ(statuses(results), (std::vector<std::string>{kPending, kDisabled}));
  EXPECT_EQ(stub_->requests().size(), 1u);
  EXPECT_GE(elapsed, 1500ms);
  EXPECT_LT(elapsed, 5s);
}

TEST_F(StatusCollectionTest, ReadResultsAfterTheContextEndedLeavesPending) {
  stub_->setAnswer({.status = 200, .body = "{\"tcp\":[" + running("dev.m1") + "]}"});
  ctx_.cancel();
  auto results = collect({mapping("m1", target_.port()), mapping("m2", target_.port(), false)});
  EXPECT_EQ(statuses(results), (std::vector<std::string>{kPending, kDisabled}));
}

TEST_F(StatusCollectionTest, ReadResultsEndsWithTheContextDuringTheQuery) {
  stub_->setAnswer({.hang = true});
  auto canceller = clock_->schedule(
      clock_->now() + 200ms, [ctx = ctx_] { ctx.cancel(); }, core::Clock::Wake::kDeadline);
  auto start = clock_->now();
  auto results = collect({mapping("m1", target_.port())});
  auto elapsed = clock_->now() - start;
  EXPECT_EQ(statuses(results), std::vector<std::string>{kPending});
  EXPECT_LT(elapsed, 1500ms);
}

// 40 silent targets with two mappings each, the second mapping of each target in the
// second half of the list.
TEST_F(StatusCollectionTest, ReadResultsEndsWithTheContextDuringProbes) {
  const int kTargets = 40;
  std::deque<SilentPort> silent(kTargets);
  std::vector<core::Mapping> mappings;
  std::string entries;
  for (int i = 0; i < 2 * kTargets; ++i) {
    std::string id = "s" + std::to_string(i);
    mappings.push_back(mapping(id, silent[i % kTargets].port()));
    entries += (i ? "," : "") + running("dev." + id);
  }
  stub_->setAnswer({.status = 200, .body = "{\"tcp\":[" + entries + "]}"});
  auto ctx = ctx_.withTimeout(300ms);
  auto start = clock_->now();
  auto results = collectFrom(ctx, stub_->address(), kPassword, mappings);
  auto elapsed = clock_->now() - start;
  // The probes under way fail with the context, for both mappings of their target;
  // those still waiting for a slot never start.
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].status, i % kTargets < 16 ? kTargetDown : kPending) << i;
  }
  EXPECT_LT(elapsed, 1500ms);
}

// ---- localRows ----

core::View row(const core::Mapping& m, std::string status, std::uint64_t traffic,
               std::optional<core::CertificateInfo> certificate = std::nullopt) {
  core::View v;
  v.mapping = m;
  v.status = std::move(status);
  v.message = "server says";
  v.upload = traffic;
  v.download = traffic * 2;
  v.connections = static_cast<std::int64_t>(traffic % 7);
  v.certificate = std::move(certificate);
  return v;
}

core::Mapping webMapping(std::string id, std::string domain) {
  core::Mapping m = mapping(std::move(id), 8080);
  m.kind = kWebKind;
  m.domain = std::move(domain);
  return m;
}

TEST(LocalRowsTest, WithoutPreviousRowsStartsFromZero) {
  const std::vector<core::Mapping> mappings = {mapping("a", 1), mapping("b", 2), mapping("c", 3),
                                               mapping("d", 4, false), webMapping("e", "e.example.com")};
  const std::vector<core::MappingResult> results = {{"a", kReady, ""},
                                                    {"b", kTargetDown, std::string(kTargetDownMessage)},
                                                    {"c", kError, "bind failed"},
                                                    {"d", kDisabled, ""},
                                                    {"e", kPending, ""}};
  auto rows = localRows(mappings, results, {});
  ASSERT_EQ(rows.size(), mappings.size());
  const std::vector<std::pair<std::string, std::string>> want = {
      {kPending, ""},
      {kTargetDown, std::string(kTargetDownMessage)},
      {kError, "bind failed"},
      {kDisabled, ""},
      {kPending, ""}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(mappings[i].id);
    EXPECT_EQ(rows[i].mapping, mappings[i]);
    EXPECT_EQ(rows[i].status, want[i].first);
    EXPECT_EQ(rows[i].message, want[i].second);
    EXPECT_EQ(rows[i].upload, 0u);
    EXPECT_EQ(rows[i].download, 0u);
    EXPECT_EQ(rows[i].connections, 0);
    EXPECT_FALSE(rows[i].certificate.has_value());
  }
}

struct CertificateCase {
  const char* name;
  core::Mapping before;
  core::Mapping now;
  bool kept;
};

TEST(LocalRowsTest, KeepsACertificateOnlyForAnUnchangedWebDomain) {
  const core::CertificateInfo certificate{"Test CA", {}, {}};
  core::Mapping plainBefore = webMapping("w", "w.example.com");
  plainBefore.kind.clear();
  core::Mapping plainNow = plainBefore;
  const std::vector<CertificateCase> cases = {
      {"web, same domain", webMapping("w", "w.example.com"), webMapping("w", "w.example.com"), true},
      {"web, new domain", webMapping("w", "w.example.com"), webMapping("w", "v.example.com"), false},
      {"became web, same domain", plainBefore, webMapping("w", "w.example.com"), true},
      {"no longer web", webMapping("w", "w.example.com"), plainNow, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows =
        localRows({c.now}, {{"w", kReady, ""}}, {row(c.before, "cert_pending", 30, certificate)});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].certificate.has_value(), c.kept);
    EXPECT_EQ(rows[0].mapping, c.now);
    // Counters stay whatever happens to the certificate.
    EXPECT_EQ(rows[0].upload, 30u);
    EXPECT_EQ(rows[0].download, 60u);
    EXPECT_EQ(rows[0].connections, 2);
  }
}

TEST(LocalRowsTest, BuildsOnTheLastPreviousRowOfEachMapping) {
  core::Mapping a = mapping("a", 1);
  core::Mapping renamed = a;
  renamed.name = "renamed";
  renamed.local = 11;
  core::Mapping b = mapping("b", 2);
  const std::vector<core::View> previous = {row(a, "online", 5), row(mapping("gone", 9), "online", 8),
                                            row(a, "online", 7)};
  auto rows = localRows({b, renamed}, {{"b", kPending, ""}, {"a", kError, "boom"}}, previous);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].mapping, b);
  EXPECT_EQ(rows[0].upload, 0u);
  EXPECT_EQ(rows[0].message, "");
  EXPECT_EQ(rows[1].mapping, renamed);
  EXPECT_EQ(rows[1].status, kError);
  EXPECT_EQ(rows[1].message, "boom");
  EXPECT_EQ(rows[1].upload, 7u);  // the later of the two rows for "a"
  EXPECT_EQ(rows[1].connections, 0);
}

}  // namespace
}  // namespace mossgate::client
