// `mossgate-client service` on Linux: refused outside a service manager, and under one
// (a test that plays systemd: NOTIFY_SOCKET is a socket it reads, SIGTERM the stop
// request) it reports READY=1, serves the agent, and on SIGTERM reports STOPPING=1 and
// ends once the agent has shut down, frpc stopped and frpc.toml whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "fixtures/agent_test_bed.h"
#include "fixtures/dashboard_rows.h"
#include "fixtures/echo_server.h"
#include "fixtures/file_text.h"
#include "fixtures/frpc_standin.h"
#include "fixtures/management_script.h"
#include "fixtures/notify_socket.h"
#include "fixtures/processes.h"
#include "fixtures/program_run.h"
#include "fixtures/running_agent.h"
#include "fixtures/wait_until.h"

namespace mossgate::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;

class ServiceModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bed = AgentTestBed::start();
    ASSERT_TRUE(bed.ok()) << bed.error().message();
    bed_ = std::move(*bed);
    script_ = &bed_->script();
    caPem_ = bed_->certs().caPem;
    record_ = bed_->work() / "record";
    knobs_ = bed_->work() / "knobs";
    writeText(knobs_, "");
  }

  std::vector<std::string> args() const {
    return {"service", "-data",       bed_->dataText(), "-server",        bed_->url(),
            "-listen", "127.0.0.1:0", "-frpc",          standInFrpcPath()};
  }

  EnvironmentChanges env(const std::optional<std::string>& notifySocket) const {
    EnvironmentChanges changes = bed_->environment();
    changes["NOTIFY_SOCKET"] = notifySocket;
    changes["INVOCATION_ID"] = std::nullopt;
    changes["FRPC_STANDIN_RECORD"] = record_.string();
    changes["FRPC_STANDIN_KNOBS"] = knobs_.string();
    return changes;
  }

  std::vector<long> frpcProcesses() {
    return processesMentioning(" -c " + (bed_->data() / "frpc.toml").string());
  }

  int invocations(const std::string& kind) { return standInInvocations(record_, kind); }

  std::unique_ptr<AgentTestBed> bed_;
  ManagementScript* script_ = nullptr;
  std::string caPem_;
  fs::path record_, knobs_;
  EchoServer echo_;
};

TEST_F(ServiceModeTest, OutsideAServiceManagerItFailsWithOneLine) {
  ProgramRun r = runProgram(MOSSGATE_CLIENT_EXE, args(), "", env(std::nullopt));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, EndsWith(" not started by the service manager: \"service\" runs under systemd "
                              "(install it with install-service); in a console, use \"run\"\n"));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(script_->server().requests().empty());
}

TEST_F(ServiceModeTest, ReportsReadyServesAndStopsOnSigterm) {
  NotifySocket manager(bed_->work() / "notify");
  core::Mapping m = testMapping("svc", echo_.port(), freeLoopbackPort());
  script_->publish(tunnelTo("frp.example.com", caPem_, {m}));
  RunningAgent agent(MOSSGATE_CLIENT_EXE, args(), env(manager.path().string()));
  EXPECT_EQ(manager.next(10s), "READY=1");
  auto line = agent.waitForLine("Client dashboard:", 10s);
  ASSERT_TRUE(line);
  std::string port = dashboardPort(*line);
  ASSERT_TRUE(waitForRows(port, {{m.id, kReady}}, 30s, [&] { return agent.lines(); }));
  std::vector<long> frpc = frpcProcesses();
  ASSERT_EQ(frpc.size(), 1u);

  agent.terminate();
  EXPECT_EQ(manager.next(10s), "STOPPING=1");
  EXPECT_EQ(agent.waitForExit(30s), std::optional<int>(0));
  EXPECT_TRUE(waitUntilGone(frpc.front(), 5s)) << "frpc outlived the service";
  EXPECT_EQ(manager.next(200ms), "") << "nothing after the stopping report";
}

TEST_F(ServiceModeTest, ARunThatFailsEndsTheServiceWithStatusOneAndOneLine) {
  NotifySocket manager(bed_->work() / "notify");
  fs::remove(bed_->deviceFile());
  RunningAgent agent(MOSSGATE_CLIENT_EXE, args(), env(manager.path().string()));
  EXPECT_EQ(agent.waitForExit(30s), std::optional<int>(1));
  std::vector<std::string> lines = agent.lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], HasSubstr(bed_->deviceFile().string()));
}

TEST_F(ServiceModeTest, AStopDuringAnApplyEndsWithFrpcStoppedAndTheFileWhole) {
  NotifySocket manager(bed_->work() / "notify");
  core::Mapping first = testMapping("one", echo_.port(), freeLoopbackPort());
  script_->publish(tunnelTo("frp.example.com", caPem_, {first}));
  RunningAgent agent(MOSSGATE_CLIENT_EXE, args(), env(manager.path().string()));
  auto line = agent.waitForLine("Client dashboard:", 10s);
  ASSERT_TRUE(line);
  ASSERT_TRUE(
      waitForRows(dashboardPort(*line), {{first.id, kReady}}, 30s, [&] { return agent.lines(); }));
  std::string installed = contentOf(bed_->data() / "frpc.toml");

  // The next revision's verify takes 3 s; the stop comes while it runs.
  writeText(knobs_, "FRPC_STANDIN_VERIFY_DELAY_MS=3000\n");
  script_->publish(tunnelTo("frp.example.com", caPem_,
                            {first, testMapping("two", echo_.port(), freeLoopbackPort())}));
  waitUntil([&] { return invocations("verify") >= 2; }, 5s, 25ms);
  ASSERT_EQ(invocations("verify"), 2);
  std::vector<long> frpc = frpcProcesses();
  agent.terminate();
  EXPECT_EQ(agent.waitForExit(30s), std::optional<int>(0));
  for (long pid : frpc) EXPECT_TRUE(waitUntilGone(pid, 5s)) << "frpc outlived the service";
  EXPECT_TRUE(frpcProcesses().empty());
  // Either the former file or the new one, whole, and never the candidate.
  std::string after = contentOf(bed_->data() / "frpc.toml");
  EXPECT_TRUE(
      after == installed ||
      runProgram(standInFrpcPath(), {"verify", "-c", (bed_->data() / "frpc.toml").string()}).exitCode ==
          0)
      << after;
  EXPECT_FALSE(fs::exists(bed_->data() / "frpc.toml.next.toml"));
}

}  // namespace
}  // namespace mossgate::testing
