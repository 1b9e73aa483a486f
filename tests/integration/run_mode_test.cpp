// `mossgate-client run` as a whole process: start-up checks, the first status document,
// and Ctrl+C during a long poll.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#define BOOST_PROCESS_USE_STD_FS 1
#include <boost/process.hpp>
#include <fstream>
#include <regex>
#include <thread>

#include "core/json.h"
#include "core/records.h"
#include "fixtures/frpc_standin.h"
#include "fixtures/mock_server.h"
#include "fixtures/program_run.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_certs.h"

namespace mossgate::testing {
namespace {

namespace bp = boost::process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Credentials in the form the agent accepts, 117 bytes long. The size tests below pad them with
// blanks, which JSON allows after the closing brace.
const std::string kDeviceFile = "{\n  \"id\": \"" + std::string(24, 'd') + "\",\n  \"token\": \"" +
                                std::string(64, 't') + "\"\n}";

// The agent started as `run` with its standard error read line by line.
class RunningAgent {
 public:
  RunningAgent(const std::vector<std::string>& args, const EnvironmentChanges& changes) {
    auto env = boost::this_process::environment();
    for (const auto& [name, value] : changes) {
      if (value) {
        env[name] = *value;
      } else {
        env.erase(name);
      }
    }
    child_ = bp::child(MOSSGATE_CLIENT_EXE, args, env, bp::std_err > err_, bp::std_out > bp::null);
    reader_ = std::thread([this] {
      for (std::string line; std::getline(err_, line);) {
        std::lock_guard lock(mu_);
        lines_.push_back(line);
      }
    });
  }
  ~RunningAgent() {
    std::error_code ec;
    if (child_.running(ec)) child_.terminate(ec);
    child_.wait(ec);
    if (reader_.joinable()) reader_.join();
  }

  // The first log line that contains `text`, waiting up to `timeout`.
  std::optional<std::string> waitForLine(const std::string& text, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    do {
      {
        std::lock_guard lock(mu_);
        for (const auto& line : lines_) {
          if (line.find(text) != std::string::npos) return line;
        }
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  void interrupt() { runProgram("/bin/kill", {"-INT", std::to_string(child_.id())}); }

  std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
    std::error_code ec;
    if (!child_.wait_for(timeout, ec)) return std::nullopt;
    return child_.exit_code();
  }

 private:
  bp::ipstream err_;
  bp::child child_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string dashboardPort(const std::string& logLine) {
  std::smatch m;
  std::regex_search(logLine, m, std::regex(R"(Client dashboard: http://127\.0\.0\.1:(\d+))"));
  return m[1];
}

class RunModeTest : public ::testing::Test {
 protected:
  // Each test gets its own HTTPS server and a data folder holding nothing but device.json.
  void SetUp() override {
    auto started = MockServer::start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    server_ = std::move(*started);
    std::ofstream(data_.path() / "device.json", std::ios::binary) << kDeviceFile;
  }

  // listen is the one argument the tests vary. Port 0 lets the kernel choose, and the port then
  // has to be read from the "Client dashboard:" line.
  std::vector<std::string> args(const std::string& listen) const {
    return {"run", "-data", data_.path().string(), "-server", server_->url(), "-listen", listen,
            "-frpc", standInFrpcPath()};
  }

  EnvironmentChanges env() const {
    return {{"SSL_CERT_FILE", server_->caFile().string()}, {"HTTPS_PROXY", std::nullopt},
            {"FRPC_STANDIN_RECORD", (data_.path() / "record").string()}};
  }

  TempDir data_;
  std::unique_ptr<MockServer> server_;
};

TEST_F(RunModeTest, RefusesWhatItCannotStartWith) {
  struct Case {
    std::string listen;
    std::string logged;
  };
  // A name, the wildcard address, a missing port and the IPv6 loopback are all refused with one
  // message, even though two of them would stay on this machine.
  const std::vector<Case> cases = {
      {"localhost:17789", "客户端界面只能监听 127.0.0.1"},
      {"0.0.0.0:17789", "客户端界面只能监听 127.0.0.1"},
      {"127.0.0.1", "客户端界面只能监听 127.0.0.1"},
      {"[::1]:17789", "客户端界面只能监听 127.0.0.1"},
  };
  for (const auto& c : cases) {
    ProgramRun r = runProgram(MOSSGATE_CLIENT_EXE, args(c.listen), "", env());
    EXPECT_EQ(r.exitCode, 1) << c.listen;
    // Other text comes first on the log line, so its end is compared. The leading space and the
    // line break pin the message down from both sides.
    EXPECT_THAT(r.err, EndsWith(" " + c.logged + "\n")) << c.listen;
  }
  fs::remove(data_.path() / "device.json");
  // The listen address is valid this time, which leaves the missing device.json as the cause.
  ProgramRun missing = runProgram(MOSSGATE_CLIENT_EXE, args("127.0.0.1:0"), "", env());
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.err, HasSubstr((data_.path() / "device.json").string()));
  // Checked once for all the runs above: none of them got as far as the server.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(RunModeTest, PortInUseFailsBeforeAnyRequest) {
  server_->setHandler([](const RecordedRequest&) { return MockResponse{.status = 204, .delay = 20s}; });
  RunningAgent first(args("127.0.0.1:0"), env());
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
  RunningAgent agent(args("127.0.0.1:0"), env());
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
  TempDir certDir;
  auto certs = makeTestCertificates(certDir.path());
  ASSERT_TRUE(certs.ok());
  core::Snapshot snapshot;
  snapshot.revision = 3;
  snapshot.host = "frp.example.com";
  snapshot.port = 7000;
  snapshot.token = std::string(32, 'x');
  snapshot.ca = certs->caPem;
  server_->enqueue("/api/device/config", MockResponse::json(200, core::json::encode(snapshot)));
  server_->setHandler([](const RecordedRequest& r) {
    if (r.path == "/api/device/config") return MockResponse{.status = 204, .delay = 20s};
    return MockResponse::json(200, "[]");
  });
  RunningAgent agent(args("127.0.0.1:0"), env());
  ASSERT_TRUE(agent.waitForLine("Client dashboard:", 10s));
  ASSERT_TRUE(server_->waitForRequests(2, 10s));  // the second poll is being held

  long frpcPid = -1;
  for (int i = 0; i < 200 && frpcPid < 0; ++i) {
    std::ifstream in(data_.path() / "record");
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("run ", 0) == 0) frpcPid = std::stol(l.substr(l.rfind(' ') + 1));
    }
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_GT(frpcPid, 0);

  auto interrupted = std::chrono::steady_clock::now();
  agent.interrupt();
  auto code = agent.waitForExit(5s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 1s);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(frpcPid) + "/cmdline") &&
               runProgram("/bin/kill", {"-0", std::to_string(frpcPid)}).exitCode == 0)
      << "frpc still runs after the agent ended";
}

}  // namespace
}  // namespace mossgate::testing
