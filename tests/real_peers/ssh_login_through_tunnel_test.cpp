// SSH maintenance for real: the approval service (as a service manager starts it) serves a
// console grant with the real maintenance scripts under PowerShell 7, the dedicated
// maintenance sshd that the settings functions set up, the real frpc and frps. An
// operator's ssh reaches the temporary account through frps, checking the host key
// against the fingerprint the device sent; when the access ends the account, its home and
// its key are gone, also when the service was killed mid-grant and Sweep found them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>

#include "fixtures/agent_test_bed.h"
#include "fixtures/file_text.h"
#include "fixtures/maintenance_host.h"
#include "fixtures/management_script.h"
#include "fixtures/processes.h"
#include "fixtures/real_frp.h"
#include "fixtures/running_agent.h"
#include "fixtures/ssh_maintenance.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait_until.h"

namespace mossgate::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::int64_t kRemotePort = 7790;

// "ssh-ed25519 AAAA..." of a public key file, without its comment.
std::string keyWithoutComment(const fs::path& publicKey) {
  std::istringstream fields(contentOf(publicKey));
  std::string type, blob;
  fields >> type >> blob;
  return type + " " + blob;
}

class SshLoginThroughTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto frp = findRealFrp();
    if (!frp.ok()) GTEST_SKIP() << frp.error().message();
    port_ = fixtureEndpointPort(MOSSGATE_DEFAULT_SERVER);
    if (port_ == 0) GTEST_SKIP() << "the build's endpoint is not a local fixture";
    auto host = MaintenanceHost::make(frp->frpc);
    if (!host.ok()) GTEST_SKIP() << host.error().message();
    host_ = std::move(*host);

    auto bed = AgentTestBed::start({.port = port_, .scripted = false});
    ASSERT_TRUE(bed.ok()) << bed.error().message();
    bed_ = std::move(*bed);
    auto frps = FrpsServer::start(*frp, frpsDir_.path(), kTestFrpToken, bed_->certs());
    ASSERT_TRUE(frps.ok()) << frps.error().message();
    frps_ = std::move(*frps);

    ProgramRun listener = host_->settings("Enable-MaintenanceListener");
    ASSERT_EQ(listener.exitCode, 0) << listener.err;
    ProgramRun authorized =
        host_->settings("Enable-ApprovalAuthorization -InstallDirectory '" + host_->install().string() +
                        "' -DataDirectory '" + bed_->dataText() + "' -NoService");
    ASSERT_EQ(authorized.exitCode, 0) << authorized.err;

    ProgramRun key = runProgram("/usr/bin/ssh-keygen",
                                {"-q", "-t", "ed25519", "-N", "", "-f", operatorKey().string()});
    ASSERT_EQ(key.exitCode, 0) << key.err;
    // What the operator's known_hosts holds once told the fingerprint: the maintenance host key.
    // (2222 too, for the tests that go to the maintenance sshd directly.)
    const std::string hostKey = keyWithoutComment(host_->hostPublicKey());
    writeText(operatorDir_.path() / "known_hosts", "[127.0.0.1]:" + std::to_string(kRemotePort) + " " +
                                                       hostKey + "\n[127.0.0.1]:2222 " + hostKey + "\n");
  }

  fs::path operatorKey() const { return operatorDir_.path() / "id_ed25519"; }

  // A console grant for the operator's key, its tunnel on kRemotePort, heartbeats "ready"
  // until `done`. Its ends are set when the service polls and approves, so however long
  // the service takes to get there, the access outlasts every wait of the test.
  core::SSHAccess offerGrant(const std::string& grantID) {
    core::SSHAccess grant = consoleGrant(grantID);
    grant.operatorKey = keyWithoutComment(fs::path(operatorKey().string() + ".pub"));
    bed_->server().setHandler(
        servingConsoleGrantUntil(grant, bed_->certs().caPem, kRemotePort, ready_, done_));
    return grant;
  }

  std::unique_ptr<RunningAgent> startService() {
    EnvironmentChanges env = bed_->environment();
    env["NOTIFY_SOCKET"] = std::nullopt;
    env["INVOCATION_ID"] = "maintenance-test";
    return std::make_unique<RunningAgent>(
        host_->client().string(),
        std::vector<std::string>{"ssh-approval-service", "-data", bed_->dataText(), "-frpc",
                                 host_->frpc().string()},
        host_->environment(env));
  }

  // The operator's `ssh ... id` through frps, checking the host key against known_hosts.
  ProgramRun operatorLogin(const std::string& username, std::int64_t port = kRemotePort) const {
    return runProgram(
        "/usr/bin/ssh",
        {"-v", "-p", std::to_string(port), "-i", operatorKey().string(), "-o", "BatchMode=yes", "-o",
         "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=yes", "-o",
         "UserKnownHostsFile=" + (operatorDir_.path() / "known_hosts").string(), "-o",
         "GlobalKnownHostsFile=/dev/null", "-o", "ConnectTimeout=10", username + "@127.0.0.1", "id"},
        "", {}, std::chrono::seconds(30));
  }

  std::string approvedFingerprint() const {
    for (const auto& request : bed_->server().requests()) {
      if (request.path.find("/approve") == std::string::npos) continue;
      std::smatch match;
      if (std::regex_search(request.body, match, std::regex(R"re("fingerprint":"([^"]*)")re")))
        return match[1];
    }
    return {};
  }

  // The account, its home, its key and the scripts' record of it: what is left of them.
  std::vector<std::string> leftOf(const std::string& username) const {
    std::vector<std::string> left;
    if (localAccountExists(username)) left.push_back("the account");
    if (fs::exists("/home/" + username)) left.push_back("its home");
    if (fs::exists(host_->state() / "authorized_keys" / username)) left.push_back("its key");
    if (fs::exists(host_->state() / "accounts" / (username + ".json"))) left.push_back("its record");
    return left;
  }
  // Waits until nothing is left of the account (Cleanup or Sweep may still be at work).
  void expectNothingLeftOf(const std::string& username, RunningAgent& service) const {
    EXPECT_TRUE(waitUntil([&] { return leftOf(username).empty(); }, 40s, 200ms))
        << ::testing::PrintToString(leftOf(username)) << "\n"
        << ::testing::PrintToString(service.lines());
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<MaintenanceHost> host_;
  std::unique_ptr<AgentTestBed> bed_;
  TempDir frpsDir_, operatorDir_;
  std::unique_ptr<FrpsServer> frps_;
  std::atomic<bool> ready_{false}, done_{false};
};

TEST_F(SshLoginThroughTunnel, OperatorLogsInAndTheAccountIsGoneAfterwards) {
  const core::SSHAccess grant = offerGrant("5a6b7c8d9e0f1a2b3c4d5e6f");
  auto service = startService();
  ASSERT_TRUE(waitUntil([&] { return ready_.load(); }, 60s, 200ms))
      << ::testing::PrintToString(service->lines());

  ASSERT_TRUE(localAccountExists(grant.username));
  ProgramRun login = operatorLogin(grant.username);
  EXPECT_EQ(login.exitCode, 0) << login.err;
  EXPECT_THAT(login.out, HasSubstr("(" + grant.username + ")"));
  // The fingerprint the device sent is the maintenance sshd's key, which the operator's
  // ssh saw and accepted.
  ProgramRun listed =
      runProgram("/usr/bin/ssh-keygen", {"-l", "-E", "sha256", "-f", host_->hostPublicKey().string()});
  EXPECT_THAT(listed.out, HasSubstr(" " + approvedFingerprint() + " "));
  EXPECT_THAT(login.err, HasSubstr("Server host key: ssh-ed25519 " + approvedFingerprint()));
  EXPECT_THAT(approvedFingerprint(), ::testing::StartsWith("SHA256:"));

  done_ = true;  // the server ends the access
  expectNothingLeftOf(grant.username, *service);
  ProgramRun afterwards = operatorLogin(grant.username);
  EXPECT_NE(afterwards.exitCode, 0);
  ProgramRun direct = operatorLogin(grant.username, 2222);  // the sshd itself refuses it too
  EXPECT_NE(direct.exitCode, 0);
  EXPECT_THAT(direct.err, HasSubstr("Permission denied"));

  service->terminate();
  EXPECT_EQ(service->waitForExit(20s), 0);
}

TEST_F(SshLoginThroughTunnel, SweepRemovesTheAccountOfAKilledService) {
  const core::SSHAccess grant = offerGrant("6b7c8d9e0f1a2b3c4d5e6f70");
  auto service = startService();
  ASSERT_TRUE(waitUntil([&] { return ready_.load(); }, 60s, 200ms))
      << ::testing::PrintToString(service->lines());
  ProgramRun login = operatorLogin(grant.username);
  ASSERT_EQ(login.exitCode, 0) << login.err;

  // Killed with its children mid-grant: no Cleanup ran, the account is still there.
  const std::vector<long> tunnels = processesMentioning((host_->install() / "SSH-Approval").string());
  service->kill();
  ASSERT_TRUE(service->waitForExit(10s).has_value());
  for (long pid : tunnels) {
    killProcess(pid);
    EXPECT_TRUE(waitUntilGone(pid, 10s));
  }
  ASSERT_TRUE(localAccountExists(grant.username));

  auto restarted = startService();  // Sweep, before the first poll
  expectNothingLeftOf(grant.username, *restarted);
  EXPECT_NE(operatorLogin(grant.username, 2222).exitCode, 0);
  restarted->terminate();
  EXPECT_EQ(restarted->waitForExit(20s), 0);
}

}  // namespace
}  // namespace mossgate::testing
