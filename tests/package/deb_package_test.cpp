// The Debian package on this machine, as an administrator uses it: installed with dpkg,
// the device enrolled by root against the mock management server, the agent started as
// its unit starts it (its command line and account, under a played service manager, with
// the stand-in frpc in place of the packaged one), its mapping ready; then purged, which
// leaves no file, unit or state behind.
//
// Root only, and only where the package was built (tools/build-deb.sh; MOSSGATE_DEB names
// another) and no installation of it is here already: the test would replace it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "client/options.h"
#include "client/ssh/approval_service.h"
#include "fixtures/agent_test_bed.h"
#include "fixtures/dashboard_rows.h"
#include "fixtures/echo_server.h"
#include "fixtures/file_text.h"
#include "fixtures/frpc_standin.h"
#include "fixtures/management_script.h"
#include "fixtures/notify_socket.h"
#include "fixtures/program_run.h"
#include "fixtures/running_agent.h"
#include "fixtures/temp_dir.h"

namespace mossgate::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const fs::path kProgram = "/usr/lib/mossgate/mossgate-client";
const fs::path kState = "/var/lib/mossgate";
const fs::path kClientUnit = "/usr/lib/systemd/system/MossgateClient.service";
const fs::path kSshdUnit = "/usr/lib/systemd/system/mossgate-ssh-maintenance.service";
const std::string kAccount = "mossgate";

const EnvironmentChanges kDpkgEnvironment = {{"DEBIAN_FRONTEND", "noninteractive"}};

fs::path packageFile() {
  const char* named = std::getenv("MOSSGATE_DEB");
  return named && *named ? fs::path(named) : fs::path(MOSSGATE_DEB_DEFAULT);
}

// dpkg's word for the package's state here: "installed", "config-files", "not-installed".
std::string packageState() {
  ProgramRun r = runProgram("/usr/bin/dpkg-query", {"-W", "-f=${db:Status-Status}", "mossgate-client"});
  return r.exitCode == 0 && !r.out.empty() ? r.out : "not-installed";
}

struct FileFacts {
  uid_t uid;
  mode_t mode;
};

// The owner and mode bits; an owner of -1 when the file is missing.
FileFacts factsOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return FileFacts{static_cast<uid_t>(-1), 0};
  return FileFacts{info.st_uid, info.st_mode & 07777};
}

// The value of `key=` in the unit's text; "" when absent.
std::string unitValue(const std::string& unit, const std::string& key) {
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Every path below `root` whose name mentions one of the package's units.
std::vector<std::string> unitTraces(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.find("MossgateClient") != std::string::npos ||
        name.find("MossgateSSHApproval") != std::string::npos ||
        name.find("mossgate-ssh-maintenance") != std::string::npos) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

class DebPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: installs the package on this machine";
    if (!fs::exists(packageFile())) {
      GTEST_SKIP() << packageFile() << " is missing: build it with tools/build-deb.sh";
    }
    if (packageState() != "not-installed" || fs::exists(kState)) {
      GTEST_SKIP() << "mossgate-client is installed here (or its state is): the test would replace it";
    }
    ProgramRun installed = runProgram("/usr/bin/dpkg", {"-i", packageFile().string()}, "",
                                      kDpkgEnvironment, std::chrono::seconds(120));
    installedByTest_ = true;
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  }

  void TearDown() override {
    if (installedByTest_ && packageState() != "not-installed") {
      ProgramRun purged = runProgram("/usr/bin/dpkg", {"--purge", "mossgate-client"}, "",
                                     kDpkgEnvironment, std::chrono::seconds(120));
      EXPECT_EQ(purged.exitCode, 0) << "the package stays installed: " << purged.out << purged.err;
    }
  }

  bool installedByTest_ = false;
};

TEST_F(DebPackageTest, InstallEnrollServeAndPurgeLeavesNothing) {
  // The layout the program relies on: the real executable beside frpc, the scripts and
  // SSH-Approval, all root's as the approval service demands; the state private to the
  // service's account.
  EXPECT_EQ(fs::canonical("/usr/bin/mossgate-client"), kProgram);
  client::Options packaged;
  packaged.data = kState.string();
  packaged.frpc = "/usr/lib/mossgate/frpc";
  core::Status safe = client::checkApprovalInstallation(kProgram, packaged);
  EXPECT_TRUE(safe.ok()) << safe.error().message();
  const passwd* account = ::getpwnam(kAccount.c_str());
  ASSERT_NE(account, nullptr) << "no account " << kAccount;
  const uid_t uid = account->pw_uid;
  EXPECT_EQ(factsOf(kState).uid, uid);
  EXPECT_EQ(factsOf(kState).mode, 0700u);
  EXPECT_EQ(factsOf("/usr/lib/mossgate/SSH-Approval").uid, 0u);
  EXPECT_EQ(factsOf("/usr/lib/mossgate/SSH-Approval").mode, 0700u);

  // The maintenance sshd's unit is the one the scripts would write.
  if (!std::string(MOSSGATE_PWSH).empty()) {
    ProgramRun unitText = runProgram(
        MOSSGATE_PWSH,
        {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
         ". /usr/lib/mossgate/MossgateSSH.Common.ps1; . /usr/lib/mossgate/MossgateSSH.Linux.ps1; "
         "[Console]::Out.Write((Get-MaintenanceSshdUnitText))"},
        "", {{"MOSSGATE_SSH_STATE_DIR", std::nullopt}}, std::chrono::seconds(60));
    ASSERT_EQ(unitText.exitCode, 0) << unitText.err;
    EXPECT_EQ(unitText.out + "\n", contentOf(kSshdUnit));
  }

  // Root enrolls; the file is the service account's.
  auto bed = AgentTestBed::start({.enrolled = false});
  ASSERT_TRUE(bed.ok()) << bed.error().message();
  MockServer& server = (*bed)->server();
  server.enqueue("/api/device/enroll",
                 MockResponse::json(
                     200, R"({"id":")" + kTestDeviceID + R"(","token":")" + kTestDeviceToken + R"("})"));
  TempDir shared;  // what the service's account reads: the CA, frpc, the notify socket
  fs::permissions(shared.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  const fs::path ca = shared.path() / "ca.pem";
  fs::copy_file((*bed)->certs().caFile, ca);
  fs::permissions(ca, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The bed's environment, with the copy of its CA that the service's account may read.
  const EnvironmentChanges trusted = trustedDirectEnvironment(ca);
  ProgramRun enrolled =
      runProgram("/usr/bin/mossgate-client",
                 {"enroll", "-data", kState.string(), "-server", server.url()}, "CODE-1\n", trusted);
  ASSERT_EQ(enrolled.exitCode, 0) << enrolled.err;
  EXPECT_EQ(contentOf(kState / "device.json"), testDeviceFile());
  EXPECT_EQ(factsOf(kState / "device.json").uid, uid);
  EXPECT_EQ(factsOf(kState / "device.json").mode, 0600u);

  // The unit's command, account and kind, as systemd would run it.
  const std::string unit = contentOf(kClientUnit);
  EXPECT_EQ(unitValue(unit, "Type"), "notify");
  EXPECT_EQ(unitValue(unit, "User"), kAccount);
  EXPECT_EQ(unitValue(unit, "Restart"), "on-failure");
  EXPECT_EQ(unitValue(unit, "ConditionPathExists"), (kState / "device.json").string());
  std::vector<std::string> command = words(unitValue(unit, "ExecStart"));
  ASSERT_GE(command.size(), 2u);
  EXPECT_EQ(command[0], kProgram.string());
  EXPECT_EQ(command[1], "service");
  const fs::path frpc = shared.path() / "frpc";
  fs::copy_file(standInFrpcPath(), frpc);
  fs::permissions(frpc, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // The test's server, stand-in frpc and a free dashboard port in place of the real ones.
  const std::map<std::string, std::pair<std::string, std::string>> replaced = {
      {"-data", {kState.string(), kState.string()}},
      {"-frpc", {"/usr/lib/mossgate/frpc", frpc.string()}},
      {"-server", {"", server.url()}},
      {"-listen", {"127.0.0.1:17789", "127.0.0.1:0"}}};
  std::vector<std::string> args = {"--reuid=" + kAccount,
                                   "--regid=" + unitValue(unit, "Group"),
                                   "--init-groups",
                                   "--",
                                   command[0],
                                   command[1]};
  for (std::size_t i = 2; i + 1 < command.size(); i += 2) {
    auto it = replaced.find(command[i]);
    ASSERT_NE(it, replaced.end()) << "unexpected option " << command[i];
    if (!it->second.first.empty()) {
      EXPECT_EQ(command[i + 1], it->second.first) << command[i];
    }
    args.insert(args.end(), {command[i], it->second.second});
  }

  EchoServer echo;
  core::Mapping mapping = testMapping("deb", echo.port(), freeLoopbackPort());
  // The configuration carries the tunnel server's CA: the bed's serves for it.
  (*bed)->script().publish(tunnelTo("frp.example.com", (*bed)->certs().caPem, {mapping}));
  NotifySocket manager(shared.path() / "notify");
  manager.openToAllAccounts();
  {
    EnvironmentChanges env = trusted;
    env["NOTIFY_SOCKET"] = manager.path().string();
    env["INVOCATION_ID"] = std::nullopt;
    RunningAgent service("/usr/bin/setpriv", args, env);
    EXPECT_EQ(manager.next(15s), "READY=1");
    auto line = service.waitForLine("Client dashboard:", 15s);
    ASSERT_TRUE(line) << ::testing::PrintToString(service.lines());
    EXPECT_TRUE(
        waitForRows(dashboardPort(*line), {{mapping.id, kReady}}, 30s, [&] { return service.lines(); }))
        << "dashboard: " << dashboardState(dashboardPort(*line))
        << "; requests: " << server.requests().size();
    EXPECT_EQ(factsOf(kState / "frpc.toml").uid, uid) << "the agent writes as its account";
    EXPECT_EQ(factsOf(kState / "device.json").uid, uid);
    service.terminate();
    EXPECT_EQ(manager.next(10s), "STOPPING=1");
    EXPECT_EQ(service.waitForExit(30s), std::optional<int>(0));
  }

  // Purge: no file, unit, unit link or state; the system account stays.
  ProgramRun purged = runProgram("/usr/bin/dpkg", {"--purge", "mossgate-client"}, "", kDpkgEnvironment,
                                 std::chrono::seconds(120));
  ASSERT_EQ(purged.exitCode, 0) << purged.out << purged.err;
  EXPECT_EQ(packageState(), "not-installed");
  for (const char* path :
       {"/usr/bin/mossgate-client", "/usr/lib/mossgate", "/var/lib/mossgate", "/var/lib/mossgate-ssh",
        "/usr/share/doc/mossgate-client", "/usr/share/man/man1/mossgate-client.1.gz"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path << " is left";
  }
  EXPECT_THAT(unitTraces("/usr/lib/systemd/system"), ::testing::IsEmpty());
  EXPECT_THAT(unitTraces("/etc/systemd/system"), ::testing::IsEmpty());
  EXPECT_THAT(unitTraces("/var/lib/systemd/deb-systemd-helper-enabled"), ::testing::IsEmpty());
  EXPECT_NE(::getpwnam(kAccount.c_str()), nullptr) << "Debian keeps system accounts";
}

}  // namespace
}  // namespace mossgate::testing
