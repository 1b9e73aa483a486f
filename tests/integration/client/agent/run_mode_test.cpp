// `mossgate-client run` as a whole process: start-up checks, the first status document,
// and Ctrl+C during a long poll.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "client/agent/run.h"
#include "client/options.h"
#include "core/event_loop.h"
#include "core/json.h"
#include "core/manual_clock.h"
#include "core/records.h"
#include "core/version.h"
#include "fixtures/agent_test_bed.h"
#include "fixtures/frpc_standin.h"
#include "fixtures/management_script.h"
#include "fixtures/mock_server.h"
#include "fixtures/program_run.h"
#include "fixtures/running_agent.h"
#include "fixtures/scoped_env.h"
#include "fixtures/wait_until.h"

namespace mossgate::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

class RunModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Queued answers and handlers only, each test its own; device.json in the state directory.
    auto bed = AgentTestBed::start({.scripted = false});
    ASSERT_TRUE(bed.ok()) << bed.error().message();
    bed_ = std::move(*bed);
    server_ = &bed_->server();
  }

  std::vector<std::string> args(const std::string& listen) const {
    return {"run",     "-data", bed_->dataText(), "-server",        server_->url(),
            "-listen", listen,  "-frpc",          standInFrpcPath()};
  }

  fs::path record() const { return bed_->work() / "record"; }

  EnvironmentChanges env() const {
    EnvironmentChanges changes = bed_->environment();
    changes["FRPC_STANDIN_RECORD"] = record().string();
    return changes;
  }

  std::unique_ptr<AgentTestBed> bed_;
  MockServer* server_ = nullptr;
};

TEST_F(RunModeTest, RefusesWhatItCannotStartWith) {
  struct Case {
    std::string listen;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"localhost:17789", "客户端界面只能监听 127.0.0.1"},
      {"0.0.0.0:17789", "客户端界面只能监听 127.0.0.1"},
      {"127.0.0.1", "客户端界面只能监听 127.0.0.1"},
      {"[::1]:17789", "客户端界面只能监听 127.0.0.1"},
  };
  for (const auto& c : cases) {
    ProgramRun r = runProgram(MOSSGATE_CLIENT_EXE, args(c.listen), "", env());
    EXPECT_EQ(r.exitCode, 1) << c.listen;
    EXPECT_THAT(r.err, EndsWith(" " + c.logged + "\n")) << c.listen;
  }
  fs::remove(bed_->deviceFile());
  ProgramRun missing = runProgram(MOSSGATE_CLIENT_EXE, args("127.0.0.1:0"), "", env());
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.err, HasSubstr(bed_->deviceFile().string()));
  EXPECT_TRUE(server_->requests().empty());
}

// device.json is read only when it is a small regular file: a link to an endless
// device, a FIFO nobody writes, a folder or an oversize file each end `run` at once
// with the file's name, before any request, with nothing written.
TEST_F(RunModeTest, ADeviceFileThatIsNoSmallRegularFileIsRefused) {
  const fs::path device = bed_->deviceFile();
  const std::string deviceFile = testDeviceFile();
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", device); }, "is not a regular file"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(device.c_str(), 0600), 0); }, "is not a regular file"},
      {"folder", [&] { fs::create_directory(device); }, "is not a regular file"},
      // Valid credentials, padded with blanks past the limit.
      {"64 KiB + 1",
       [&] {
         std::ofstream(device, std::ios::binary)
             << deviceFile << std::string(65537 - deviceFile.size(), ' ');
       },
       "is larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    fs::remove_all(device);
    c.make();
    ProgramRun r = runProgram(MOSSGATE_CLIENT_EXE, args("127.0.0.1:0"), "", env(), 20s);
    EXPECT_EQ(r.exitCode, 1) << c.what << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(device.string() + " " + c.reason)) << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(bed_->data()), fs::directory_iterator()), 1)
        << c.what;
  }
  EXPECT_TRUE(server_->requests().empty());

  // 64 KiB exactly is still read.
  fs::remove_all(device);
  std::ofstream(device, std::ios::binary) << deviceFile << std::string(65536 - deviceFile.size(), ' ');
  RunningAgent agent(MOSSGATE_CLIENT_EXE, args("127.0.0.1:0"), env());
  EXPECT_TRUE(agent.waitForLine("Client dashboard:", 20s));
}

// A started agent's log opens with the product and its version, the one of the build.
TEST_F(RunModeTest, TheFirstLineNamesTheVersion) {
  server_->setHandler([](const RecordedRequest&) { return MockResponse{.status = 204, .delay = 20s}; });
  RunningAgent agent(MOSSGATE_CLIENT_EXE, args("127.0.0.1:0"), env());
  ASSERT_TRUE(agent.waitForLine("Client dashboard:", 20s));
  std::vector<std::string> lines = agent.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.front(), EndsWith(" Mossgate Client " + std::string(core::kProductVersion)));
  EXPECT_THAT(std::string(core::kProductVersion), ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
}

// A process killed in the middle of an apply leaves a temporary and the candidate (which
// holds the tokens); the next start removes both before anything else happens.
TEST_F(RunModeTest, LeftoversOfAKilledApplyAreRemovedAtStart) {
  server_->setHandler([](const RecordedRequest&) { return MockResponse{.status = 204, .delay = 20s}; });
  for (const char* name : {".frp-123456789", "frpc.toml.next.toml"}) {
    std::ofstream(bed_->data() / name, std::ios::binary) << "auth.token = \"secret\"\n";
  }
  RunningAgent agent(MOSSGATE_CLIENT_EXE, args("127.0.0.1:0"), env());
  ASSERT_TRUE(agent.waitForLine("Client dashboard:", 20s));
  EXPECT_FALSE(fs::exists(bed_->data() / ".frp-123456789"));
  EXPECT_FALSE(fs::exists(bed_->data() / "frpc.toml.next.toml"));
  EXPECT_TRUE(fs::exists(bed_->deviceFile()));
}

TEST_F(RunModeTest, PortInUseFailsBeforeAnyRequest) {
  server_->setHandler([](const RecordedRequest&) { return MockResponse{.status = 204, .delay = 20s}; });
  RunningAgent first(MOSSGATE_CLIENT_EXE, args("127.0.0.1:0"), env());
  auto line = first.waitForLine("Client dashboard:", 10s);
  ASSERT_TRUE(line);
  ASSERT_TRUE(server_->waitForRequests(1, 10s));  // the first agent's poll, held
  std::size_t before = server_->requests().size();
  ProgramRun second =
      runProgram(MOSSGATE_CLIENT_EXE, args("127.0.0.1:" + dashboardPort(*line)), "", env());
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_THAT(second.err, HasSubstr("127.0.0.1:" + dashboardPort(*line)));
  EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(RunModeTest, FirstStatusDocumentIsExact) {
  server_->setHandler([](const RecordedRequest&) { return MockResponse{.status = 204, .delay = 20s}; });
  RunningAgent agent(MOSSGATE_CLIENT_EXE, args("127.0.0.1:0"), env());
  auto line = agent.waitForLine("Client dashboard:", 10s);
  ASSERT_TRUE(line);
  std::string port = dashboardPort(*line);
  ProgramRun status = runProgram("/usr/bin/curl", {"-s", "http://127.0.0.1:" + port + "/status"});
  EXPECT_EQ(status.out,
            "{\"state\":\"服务已启动 · 正在连接\",\"host\":\"\",\"alias\":\"\",\"revision\":0,"
            "\"mappings\":[]}\n");
  ProgramRun wrongHost = runProgram(
      "/usr/bin/curl", {"-s", "-H", "Host: localhost:" + port, "http://127.0.0.1:" + port + "/status"});
  EXPECT_EQ(wrongHost.out, "invalid host\n");
}

TEST_F(RunModeTest, CtrlCDuringALongPollEndsCleanlyAndStopsFrpc) {
  core::Snapshot snapshot;
  snapshot.revision = 3;
  snapshot.host = "frp.example.com";
  snapshot.port = 7000;
  snapshot.token = std::string(32, 'x');
  snapshot.ca = bed_->certs().caPem;
  server_->enqueue("/api/device/config", MockResponse::json(200, core::json::encode(snapshot)));
  server_->setHandler([](const RecordedRequest& r) {
    if (r.path == "/api/device/config") return MockResponse{.status = 204, .delay = 20s};
    return MockResponse::json(200, "[]");
  });
  RunningAgent agent(MOSSGATE_CLIENT_EXE, args("127.0.0.1:0"), env());
  ASSERT_TRUE(agent.waitForLine("Client dashboard:", 10s));
  ASSERT_TRUE(server_->waitForRequests(2, 10s));  // the second poll is being held

  long frpcPid = -1;
  waitUntil(
      [&] {
        std::ifstream in(record());
        for (std::string l; std::getline(in, l);) {
          if (l.rfind("run ", 0) == 0) frpcPid = std::stol(l.substr(l.rfind(' ') + 1));
        }
        return frpcPid > 0;
      },
      5s, 25ms);
  ASSERT_GT(frpcPid, 0);

  auto interrupted = std::chrono::steady_clock::now();
  agent.interrupt();
  auto code = agent.waitForExit(5s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  // Far below the 20 s the server holds the poll, with room for a sanitizer's slowness.
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 3s);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(frpcPid) + "/cmdline") &&
               runProgram("/bin/kill", {"-0", std::to_string(frpcPid)}).exitCode == 0)
      << "frpc still runs after the agent ended";
}

}  // namespace
}  // namespace mossgate::testing

namespace mossgate::testing {
namespace {

// One request with curl against the running agent: status line, headers and body.
struct CurlAnswer {
  int status = 0;
  std::string headers;
  std::string body;
};

CurlAnswer curlRequest(const std::string& port, const std::vector<std::string>& extra,
                       const std::string& path) {
  std::vector<std::string> args = {"-s", "-D", "-", "-o", "-", "--max-time", "15"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("http://127.0.0.1:" + port + path);
  ProgramRun r = runProgram("/usr/bin/curl", args);
  CurlAnswer answer;
  auto split = r.out.find("\r\n\r\n");
  answer.headers = r.out.substr(0, split);
  answer.body = split == std::string::npos ? "" : r.out.substr(split + 4);
  if (answer.headers.size() > 12) answer.status = std::stoi(answer.headers.substr(9, 3));
  return answer;
}

std::string statusState(const std::string& port) {
  std::string body = curlRequest(port, {}, "/status").body;
  std::smatch m;
  std::regex_search(
      body, m,
      std::regex("\"state\":\"([^\"]*)\",\"host\":\"[^\"]*\",\"alias\":\"[^\"]*\",\"revision\":(\\d+)"));
  return m.size() == 3 ? std::string(m[1]) + " @" + std::string(m[2]) : "<no state in " + body + ">";
}

TEST_F(RunModeTest, DashboardRoutesOverRealSockets) {
  server_->setHandler([](const RecordedRequest& r) {
    if (r.path == "/api/device/traffic-history") {
      if (r.target.find("range=7d") != std::string::npos) return MockResponse::json(404, "{}");
      return MockResponse::json(403, R"({"error":"server text that must not leak"})");
    }
    return MockResponse{.status = 204, .delay = 20s};
  });
  RunningAgent agent(MOSSGATE_CLIENT_EXE, args("127.0.0.1:0"), env());
  auto line = agent.waitForLine("Client dashboard:", 10s);
  ASSERT_TRUE(line);
  std::string port = dashboardPort(*line);
  std::string host = "Host: 127.0.0.1:" + port;

  struct Case {
    std::vector<std::string> extra;
    std::string path;
    int status;
    std::string headerPart;
    std::string bodyPart;
  };
  const std::vector<Case> cases = {
      {{"-H", "Host: localhost:" + port},
       "/status",
       421,
       "X-Content-Type-Options: nosniff",
       "invalid host\n"},
      {{"-H", "Host: 127.0.0.1"}, "/", 421, "", "invalid host\n"},
      {{}, "/index.html", 404, "Content-Security-Policy: default-src 'self'", "404 page not found\n"},
      {{}, "/status/", 404, "", "404 page not found\n"},
      {{"-X", "POST"}, "/status", 405, "Allow: GET, HEAD", "Method Not Allowed\n"},
      {{"--path-as-is"}, "//status", 301, "Location: /status", ""},
      {{"-H", "Sec-Fetch-Site: none"},
       "/",
       200,
       "Cache-Control: no-store",
       "data-local-launch=\"true\""},
      {{"-H", "Sec-Fetch-Site: None"}, "/", 200, "", "data-local-launch=\"false\""},
      {{}, "/icon.svg", 200, "Cache-Control: no-cache", "<svg"},
      {{},
       "/traffic-history?range=24H",
       400,
       "application/json; charset=utf-8",
       "{\"error\":\"请选择 24 小时、7 天或 30 天\"}\n"},
      {{},
       "/traffic-history?range=24h",
       502,
       "",
       "{\"error\":\"暂时无法读取服务器流量记录，稍后会自动重试。\"}\n"},
      {{}, "/traffic-history?range=7d", 503, "", "{\"error\":\"当前服务器尚未提供设备流量历史。\"}\n"},
  };
  for (const auto& c : cases) {
    CurlAnswer a = curlRequest(port, c.extra, c.path);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.headers;
    EXPECT_THAT(a.headers, HasSubstr(c.headerPart)) << c.path;
    EXPECT_THAT(a.body, HasSubstr(c.bodyPart)) << c.path;
  }
  CurlAnswer invalid = curlRequest(port, {"-H", "Host: localhost:" + port}, "/status");
  EXPECT_THAT(invalid.headers, Not(HasSubstr("Content-Security-Policy")));
  CurlAnswer head = curlRequest(port, {"-I"}, "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_THAT(head.body, Not(HasSubstr("<html")));  // the page's headers, no body
  EXPECT_THAT(head.headers, HasSubstr("text/html; charset=utf-8"));
}

// The agent runs in this process on a manual clock, so its poll pacing, error retries
// and report pauses take no real time: the clock moves on in steps of 100 ms, each once
// both loops pause. The apply is held by the stand-in's verify gate rather than a delay.
TEST_F(RunModeTest, StateTextsFollowTheServerAndStatusNeverWaitsForAnApply) {
  core::Snapshot snapshot;
  snapshot.revision = 8;
  snapshot.alias = "lab";
  snapshot.host = "frp.example.com";
  snapshot.port = 7000;
  snapshot.token = std::string(32, 'x');
  snapshot.ca = bed_->certs().caPem;

  // The server's script: 204s at first, then the configuration, then errors, then 401.
  std::atomic<int> phase{0};
  std::atomic<int> polls{0};
  server_->setHandler([&](const RecordedRequest& r) {
    if (r.path == "/api/device/report") return MockResponse::json(200, "[]");
    ++polls;
    switch (phase.load()) {
      case 0: return MockResponse{.status = 204};
      case 1:
        phase = 2;  // served once
        return MockResponse::json(200, core::json::encode(snapshot));
      case 2: return MockResponse{.status = 204};
      case 3: return MockResponse::json(500, "{}");
      default: return MockResponse::json(401, "{}");
    }
  });
  fs::path gate = bed_->work() / "verify-gate";
  std::vector<std::unique_ptr<ScopedEnv>> environment;
  for (auto& [name, value] : env()) environment.push_back(std::make_unique<ScopedEnv>(name, value));
  environment.push_back(std::make_unique<ScopedEnv>("FRPC_STANDIN_VERIFY_GATE", gate.string()));

  auto clock = std::make_shared<core::ManualClock>();
  core::Context ctx = core::Context::background(clock).withCancel();
  std::string port = std::to_string(freeLoopbackPort());
  client::Options options{.data = bed_->dataText(),
                          .frpc = standInFrpcPath(),
                          .listen = "127.0.0.1:" + port,
                          .server = server_->url(),
                          .alias = ""};
  core::Status ran;
  std::thread agent([&] { ran = client::run(core::sharedEventLoop(), ctx, options); });
  auto stopAgent = [&] {
    ctx.cancel();
    if (agent.joinable()) agent.join();
  };
  struct Stop {
    std::function<void()> fn;
    ~Stop() { fn(); }
  } stopAtEnd{stopAgent};

  // One step: once both loops pause (or a loop has been busy for 2 s), 100 ms on.
  auto step = [&] {
    static_cast<void>(clock->waitForSleepers(2, 2s));
    clock->advance(100ms);
  };
  auto waitForState = [&](const std::string& expected) {
    std::string seen;
    for (int i = 0; i < 300; ++i) {
      seen = statusState(port);
      if (seen == expected) break;
      step();
    }
    return seen;
  };
  EXPECT_EQ(waitForState("已连接服务器 @0"), "已连接服务器 @0");

  // While the apply waits for verify, /status answers at once with the last view.
  phase = 1;
  for (int i = 0; i < 100 && phase == 1; ++i) step();
  ASSERT_EQ(phase.load(), 2);
  fs::path waiting = gate;
  waiting += ".waiting";
  ASSERT_TRUE(waitUntil([&] { return fs::exists(waiting); }, 5s, 10ms))
      << "the apply never reached verify";
  auto asked = std::chrono::steady_clock::now();
  std::string during = statusState(port);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "/status waited for the apply";
  EXPECT_EQ(during, "已连接服务器 @0");
  std::ofstream(gate) << "open\n";
  EXPECT_EQ(waitForState("已连接服务器 @8"), "已连接服务器 @8");

  phase = 3;  // errors: a poll every 3 s
  EXPECT_EQ(waitForState("服务已启动 · 正在重连 @8"), "服务已启动 · 正在重连 @8");
  int before = polls.load();
  for (int i = 0; i < 40; ++i) step();  // 4 s
  int during4s = polls.load() - before;
  EXPECT_GE(during4s, 1);
  EXPECT_LE(during4s, 2);

  phase = 4;
  EXPECT_EQ(waitForState("设备或账号已停用 @0"), "设备或账号已停用 @0");
  stopAgent();
  EXPECT_TRUE(ran.ok()) << ran.error().message();
}

}  // namespace
}  // namespace mossgate::testing
