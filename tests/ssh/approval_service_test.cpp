// The SSH approval service's run function in-process, against the mock management server
// on the endpoint this test build compiled in, with the fake PowerShell playing the
// account script and the stand-in frpc as the tunnel client.
#include "client/ssh/approval_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>

#include "client/api/default_server.h"
#include "core/event_loop.h"
#include "core/json.h"
#include "fixtures/agent_test_bed.h"
#include "fixtures/file_text.h"
#include "fixtures/local_account.h"
#include "fixtures/management_script.h"
#include "fixtures/mock_server.h"
#include "fixtures/scoped_env.h"
#include "fixtures/ssh_maintenance.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait_until.h"

namespace mossgate::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::MockResponse;
using testing::RecordedRequest;

// 64 lower-case digits, the form the service accepts. StartUpRefusals shows that upper case or 62
// digits are refused.
const std::string kDelegation(64, 'd');
const std::string kGrantID = "0a1b2c3d4e5f60718293a4b5";
const std::string& kFingerprint = testing::kFakeHostFingerprint;

MockResponse status(int code) {
  MockResponse r;
  r.status = code;
  return r;
}

class ApprovalServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::fixtureEndpointPort(kDefaultServer) == 0)
      GTEST_SKIP() << "the build's endpoint " << kDefaultServer << " is not a local fixture";
    auto bed = testing::AgentTestBed::start(
        {.port = testing::fixtureEndpointPort(kDefaultServer), .scripted = false});
    ASSERT_TRUE(bed.ok()) << bed.error().message();
    bed_ = std::move(*bed);
    bed_->trustInThisProcess();
    server_ = &bed_->server();
    fake_ = std::make_unique<testing::ScopedEnv>("FAKE_POWERSHELL_DIR", scripts_.path().string());
    if (::geteuid() != 0)
      GTEST_SKIP() << "the approval service's files must be root's: run the tests as root";
    for (const char* file : {"mossgate-client", "Remote-SSH.ps1", "SSH-Settings.ps1"}) {
      testing::writeText(home_.path() / file, "#\n");
    }
    fs::create_directories(approvalDir());
    authorize(testing::kTestDeviceID, testing::kTestDeviceToken, kDelegation);
    options_.data = bed_->dataText();
    options_.frpc = MOSSGATE_FRPC_STANDIN;
    options_.server = kDefaultServer;
  }

  fs::path executable() const { return home_.path() / "mossgate-client"; }
  fs::path approvalDir() const { return home_.path() / "SSH-Approval"; }
  void authorize(const std::string& id, const std::string& token, const std::string& delegation) {
    testing::writeText(approvalDir() / "authorization.json",
                       core::json::encode(SSHDelegationFile{id, token, delegation}));
    fs::permissions(approvalDir() / "authorization.json",
                    fs::perms::owner_read | fs::perms::owner_write);
  }
  void play(const std::string& mode, const std::string& file, const std::string& text) {
    testing::writeText(scripts_.path() / (mode + "." + file), text);
  }
  // The modes of the fake's calls, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scripts_.path())) {
      if (entry.path().extension() == ".args") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    for (auto& name : names) name = name.substr(4);
    return names;
  }
  std::string callFile(int number, const std::string& mode, const std::string& extension) const {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%03d-", number);
    return testing::contentOf(scripts_.path() / (prefix + mode + extension));
  }
  std::size_t requestsTo(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r.path == "/api/device/" + path;
    return n;
  }

  // Runs the service until `stopWhen` holds (checked every 50 ms, at most 40 s), then
  // stops it and gives what it returned and logged.
  std::pair<core::Status, std::string> serveUntil(const std::function<bool()>& stopWhen) {
    auto ctx = core::Context::background().withCancel();
    ::testing::internal::CaptureStderr();
    auto served = std::async(std::launch::async, [&] {
      return runSSHDelegation(core::sharedEventLoop(), ctx, executable(), options_);
    });
    testing::waitUntil([&] { return stopWhen() || served.wait_for(0ms) == std::future_status::ready; },
                       40s, 50ms);
    ctx.cancel();
    core::Status st = served.get();
    return {st, ::testing::internal::GetCapturedStderr()};
  }

  // Runs the service; once its start-up Sweep is recorded, `attack` runs and the next
  // poll offers one console grant. Stops a poll interval and a second after the grant's
  // end was posted, when the Sweep that would retry a failed Cleanup is past.
  std::pair<core::Status, std::string> attackThenOfferAGrant(const std::function<void()>& attack) {
    std::atomic<bool> attacked{false};
    std::atomic<bool> offered{false};
    const core::SSHAccess grant = testing::consoleGrant(kGrantID);
    server_->setHandler([&](const RecordedRequest& r) {
      if (r.path == "/api/device/ssh-delegation/poll" && attacked && !offered.exchange(true)) {
        return MockResponse::json(200, core::json::encode(grant));
      }
      return status(204);
    });
    std::optional<std::chrono::steady_clock::time_point> ended;
    auto served = serveUntil([&] {
      if (!attacked && calls().size() == 1) {
        attack();
        attacked = true;
      }
      if (!ended && requestsTo("ssh-access/" + kGrantID + "/end") > 0)
        ended = std::chrono::steady_clock::now();
      return ended && std::chrono::steady_clock::now() - *ended > kPollInterval + 1s;
    });
    server_->setHandler([](const RecordedRequest&) { return status(204); });
    return served;
  }

  testing::TempDir home_, scripts_;
  Options options_;
  std::unique_ptr<testing::AgentTestBed> bed_;
  testing::MockServer* server_ = nullptr;
  std::unique_ptr<testing::ScopedEnv> fake_;
};

TEST_F(ApprovalServiceTest, StartUpRefusals) {
  testing::LocalAccount user;
  ASSERT_TRUE(user.made()) << user.failure();
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string message;
  };
  const Case cases[] = {
      {"server with a trailing slash", [&] { options_.server = std::string(kDefaultServer) + "/"; },
       "SSH 授权服务只能连接已配置的管理后台"},
      {"no authorization.json", [&] { fs::remove(approvalDir() / "authorization.json"); },
       "authorization.json"},
      {"another device",
       [&] { authorize("ffffffffffffffffffffffff", testing::kTestDeviceToken, kDelegation); },
       "SSH 授权与当前设备绑定不符，请重新执行本机授权"},
      {"changed token", [&] { authorize(testing::kTestDeviceID, std::string(64, 'z'), kDelegation); },
       "SSH 授权与当前设备绑定不符，请重新执行本机授权"},
      {"upper-case delegation",
       [&] { authorize(testing::kTestDeviceID, testing::kTestDeviceToken, std::string(64, 'D')); },
       "SSH 授权与当前设备绑定不符，请重新执行本机授权"},
      {"62 digits",
       [&] { authorize(testing::kTestDeviceID, testing::kTestDeviceToken, std::string(62, 'd')); },
       "SSH 授权与当前设备绑定不符，请重新执行本机授权"},
      {"Sweep fails", [&] { play("Sweep", "exit", "1"); }, "Windows SSH Sweep: exit status 1"},
      {"authorization.json readable by others",
       [&] {
         fs::permissions(approvalDir() / "authorization.json", fs::perms::others_read,
                         fs::perm_options::add);
       },
       "unsafe SSH maintenance installation: " + (approvalDir() / "authorization.json").string() +
           " may be read by other users"},
      {"a script others may change",
       [&] {
         fs::permissions(home_.path() / "Remote-SSH.ps1", fs::perms::group_write, fs::perm_options::add);
       },
       "unsafe SSH maintenance installation: " + (home_.path() / "Remote-SSH.ps1").string() +
           " may be changed by other users"},
      {"a file the scripts load that others may change",
       [&] {
         testing::writeText(home_.path() / "MossgateSSH.Common.ps1", "#\n");
         fs::permissions(home_.path() / "MossgateSSH.Common.ps1", fs::perms::others_write,
                         fs::perm_options::add);
       },
       "unsafe SSH maintenance installation: " + (home_.path() / "MossgateSSH.Common.ps1").string() +
           " may be changed by other users"},
      {"approval folder others may change",
       [&] { fs::permissions(approvalDir(), fs::perms::others_write, fs::perm_options::add); },
       (approvalDir()).string() + " may be changed by other users"},
      {"settings script missing", [&] { fs::remove(home_.path() / "SSH-Settings.ps1"); },
       "SSH-Settings.ps1"},
      // Its files are root's, but whoever owns the folder may swap them at any time.
      {"an installation folder another account owns",
       [&] { ASSERT_EQ(::chown(home_.path().c_str(), user.uid(), user.gid()), 0); },
       "Windows SSH Sweep: " + (home_.path() / "Remote-SSH.ps1").string() + " is not trusted: " +
           home_.path().string() + " is owned by uid " + std::to_string(user.uid()) + ", not by root"},
  };
  std::size_t ranBefore = 0;
  for (const Case& c : cases) {
    // A fresh server (nothing recorded) and the files as SetUp leaves them.
    fs::permissions(approvalDir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(home_.path() / "Remote-SSH.ps1", fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(home_.path() / "MossgateSSH.Common.ps1");
    ASSERT_EQ(::chown(home_.path().c_str(), 0, 0), 0);
    fake_.reset();
    bed_.reset();
    SetUp();
    c.prepare();
    core::Status st =
        runSSHDelegation(core::sharedEventLoop(), core::Context::background(), executable(), options_);
    EXPECT_THAT(st.error().message(), HasSubstr(c.message)) << c.what;
    EXPECT_TRUE(server_->requests().empty()) << c.what << ": nothing is posted";
    // Only the Sweep that fails by itself ran: every refusal comes before a script runs.
    const std::size_t ran = std::string(c.what) == "Sweep fails" ? 1 : 0;
    EXPECT_EQ(calls().size(), ranBefore + ran) << c.what;
    ranBefore = calls().size();
  }
}

TEST_F(ApprovalServiceTest, SweepsThenPollsAndLogsEachNewErrorOnce) {
  // Errors A, A, B, a 204, B again: three lines.
  for (const char* text : {"A", "A", "B"}) {
    server_->enqueue("/api/device/ssh-delegation/poll",
                     MockResponse::json(400, std::string(R"({"error":")") + text + R"("})"));
  }
  server_->enqueue("/api/device/ssh-delegation/poll", status(204));
  server_->enqueue("/api/device/ssh-delegation/poll", MockResponse::json(400, R"({"error":"B"})"));
  // Answers what the queue does not: polls after the fifth, and the final post to
  // ssh-delegation/end.
  server_->setHandler([](const RecordedRequest&) { return status(204); });
  // Five answers are queued. The sixth poll shows that the fifth answer has been handled, so its
  // line is in the log.
  auto [st, log] = serveUntil([&] { return requestsTo("ssh-delegation/poll") >= 6; });
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(calls(), (std::vector<std::string>{"Sweep"}));
  // Sweep concerns no single grant, so its input is JSON null.
  EXPECT_EQ(callFile(1, "Sweep", ".stdin"), "null");
  EXPECT_EQ(callFile(1, "Sweep", ".args"),
            "-NoLogo\n-NoProfile\n-NonInteractive\n-ExecutionPolicy\nBypass\n-File\n" +
                (home_.path() / "Remote-SSH.ps1").string() + "\n-Mode\nSweep\n");
  std::vector<std::string> lines;
  for (std::size_t at = 0; (at = log.find("SSH approval service: ", at)) != std::string::npos; ++at) {
    // 22 is the length of "SSH approval service: ", so this takes the rest of the line, up to the
    // line break.
    lines.push_back(log.substr(at + 22, log.find('\n', at) - at - 22));
  }
  // The second A repeats the last error and is left out. The 204 clears the last error, so the B
  // after it is logged again.
  EXPECT_EQ(lines, (std::vector<std::string>{"A", "B", "B"})) << log;
  EXPECT_EQ(requestsTo("ssh-delegation/end"), 1u);
  for (const auto& r : server_->requests()) {
    EXPECT_EQ(r.header("X-FRP-SSH-Delegation"), kDelegation) << r.path;
  }
}

core::SSHAccess consoleGrant() { return testing::consoleGrant(kGrantID); }

void serveOneGrant(testing::MockServer& server, const std::string& caPem, const core::SSHAccess& grant) {
  testing::serveOneConsoleGrant(server, caPem, grant, "127.0.0.1");
}

TEST_F(ApprovalServiceTest, ServesAGrantBetweenPrepareAndCleanup) {
  play("Prepare", "out", kFingerprint + "\r\n");
  const core::SSHAccess grant = consoleGrant();
  serveOneGrant(*server_, bed_->certs().caPem, grant);
  auto [st, log] = serveUntil([&] { return calls().size() >= 3; });
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(calls(), (std::vector<std::string>{"Sweep", "Prepare", "Cleanup"})) << log;
  // The record as the server sent it, on standard input only.
  std::string grantJSON = core::json::encode(grant);
  EXPECT_EQ(callFile(2, "Prepare", ".stdin"), grantJSON);
  EXPECT_EQ(callFile(3, "Cleanup", ".stdin"), grantJSON);
  EXPECT_THAT(callFile(2, "Prepare", ".args"), ::testing::EndsWith("-Mode\nPrepare\n"));
  EXPECT_THAT(callFile(3, "Cleanup", ".args"), ::testing::EndsWith("-Mode\nCleanup\n"));
  bool approved = false;
  for (const auto& r : server_->requests()) {
    if (r.path.find("/approve") != std::string::npos) {
      EXPECT_EQ(r.body, R"({"fingerprint":")" + kFingerprint + R"("})");
      approved = true;
    }
  }
  EXPECT_TRUE(approved);
  EXPECT_EQ(requestsTo("ssh-access/" + kGrantID + "/end"), 1u);
  EXPECT_THAT(log, HasSubstr("SSH maintenance state: ready"));
  // The delegation value and the device token go to the server only: not to the log,
  // and not to the account script, whose arguments and input a local user could see.
  for (const std::string& secret : {kDelegation, testing::kTestDeviceToken}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
    for (const auto& entry : fs::directory_iterator(scripts_.path())) {
      EXPECT_EQ(testing::contentOf(entry.path()).find(secret), std::string::npos) << entry.path();
    }
  }
  // Only authorization.json is left: the tunnel folder went with the tunnel.
  EXPECT_EQ(std::distance(fs::directory_iterator(approvalDir()), fs::directory_iterator()), 1);
}

TEST_F(ApprovalServiceTest, AFailedCleanupHoldsGrantsUntilSweepSucceeds) {
  play("Prepare", "out", kFingerprint);
  play("Cleanup", "exit", "1");
  play("Sweep", "exit", "0");
  serveOneGrant(*server_, bed_->certs().caPem, consoleGrant());
  auto [st, log] = serveUntil([&] { return calls().size() >= 4; });
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(calls(), (std::vector<std::string>{"Sweep", "Prepare", "Cleanup", "Sweep"})) << log;
  EXPECT_THAT(log,
              HasSubstr("SSH account cleanup " + kGrantID + ": Windows SSH Cleanup: exit status 1"));
}

// A local account given a way to change what root runs, after the service started and
// swept: the grant that follows is refused before Prepare runs, Cleanup and the Sweep
// that retries it are refused the same way, and none of the scripts runs.
TEST_F(ApprovalServiceTest, AScriptThatAnotherAccountCouldChangeSinceStartIsNeverRun) {
  testing::LocalAccount user;
  ASSERT_TRUE(user.made()) << user.failure();
  const fs::path script = home_.path() / "Remote-SSH.ps1";
  const std::string byUser = " is owned by uid " + std::to_string(user.uid()) + ", not by root";
  const fs::path library = home_.path() / "MossgateSSH.Common.ps1";
  struct Case {
    const char* what;
    std::function<void()> attack;
    fs::path refused;    // the file whose check fails
    std::string reason;  // after "<file> is not trusted: "
  };
  const Case cases[] = {
      {"the installation folder handed to the account",
       [&] { ASSERT_EQ(::chown(home_.path().c_str(), user.uid(), user.gid()), 0); }, script,
       home_.path().string() + byUser},
      {"the script swapped for the account's own",
       [&] {
         testing::writeText(home_.path() / "swap.ps1", "# the account's code\n");
         ASSERT_EQ(::chown((home_.path() / "swap.ps1").c_str(), user.uid(), user.gid()), 0);
         fs::rename(home_.path() / "swap.ps1", script);
       },
       script, script.string() + byUser},
      {"the script made writable by the account's group",
       [&] {
         ASSERT_EQ(::chown(script.c_str(), 0, user.gid()), 0);
         fs::permissions(script, fs::perms::group_write, fs::perm_options::add);
       },
       script, script.string() + " is writable by group or others (mode 0620)"},
      {"a file the script loads handed to the account",
       [&] { ASSERT_EQ(::chown(library.c_str(), user.uid(), user.gid()), 0); }, library,
       library.string() + byUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The files as SetUp leaves them, a fresh server and a fresh record of calls.
    ASSERT_EQ(::chown(home_.path().c_str(), 0, 0), 0);
    for (const auto& entry : fs::directory_iterator(scripts_.path())) fs::remove(entry.path());
    for (const fs::path& file : {script, library}) {
      fs::remove(file);
      testing::writeText(file, "#\n");
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    }
    fake_.reset();
    bed_.reset();
    SetUp();
    play("Prepare", "out", kFingerprint);

    auto [st, log] = attackThenOfferAGrant(c.attack);
    EXPECT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(calls(), (std::vector<std::string>{"Sweep"})) << log;
    const std::string refused = c.refused.string() + " is not trusted: " + c.reason;
    EXPECT_THAT(log, HasSubstr("SSH approval " + kGrantID + ": Windows SSH Prepare: " + refused + "\n"));
    EXPECT_THAT(
        log, HasSubstr("SSH account cleanup " + kGrantID + ": Windows SSH Cleanup: " + refused + "\n"));
    EXPECT_THAT(log, HasSubstr("SSH approval service: Windows SSH Sweep: " + refused + "\n"));
    for (const auto& r : server_->requests())
      EXPECT_EQ(r.path.find("/approve"), std::string::npos) << r.path;
    EXPECT_EQ(requestsTo("ssh-access/" + kGrantID + "/end"), 1u);
  }
}

// frpc runs as root for the tunnel: handed to another account after start, it is refused
// before anything is made for the grant.
TEST_F(ApprovalServiceTest, AnFrpcAnotherAccountCouldChangeServesNoGrant) {
  testing::LocalAccount user;
  ASSERT_TRUE(user.made()) << user.failure();
  const fs::path frpc = home_.path() / "frpc";
  fs::copy_file(MOSSGATE_FRPC_STANDIN, frpc);
  options_.frpc = frpc.string();
  auto [st, log] =
      attackThenOfferAGrant([&] { ASSERT_EQ(::chown(frpc.c_str(), user.uid(), user.gid()), 0); });
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(calls(), (std::vector<std::string>{"Sweep"})) << log;
  EXPECT_THAT(log, HasSubstr("SSH approval " + kGrantID + ": " + frpc.string() +
                             " is not trusted: " + frpc.string() + " is owned by uid " +
                             std::to_string(user.uid()) + ", not by root\n"));
  for (const auto& r : server_->requests())
    EXPECT_EQ(r.path.find("/approve"), std::string::npos) << r.path;
  EXPECT_EQ(requestsTo("ssh-access/" + kGrantID + "/end"), 1u);
}

// After a Cleanup that failed, Sweep runs before each poll until it succeeds; no poll is
// made meantime, and a failure that repeats is logged once.
TEST_F(ApprovalServiceTest, SweepRetriesAFailedCleanupBeforeEachPollUntilItSucceeds) {
  play("Prepare", "out", kFingerprint);
  play("Cleanup", "exit", "1");
  serveOneGrant(*server_, bed_->certs().caPem, consoleGrant());
  // Each call ends before the next starts, so a play laid out once a call is recorded
  // reaches the calls after it.
  std::size_t pollsAtCleanup = 0;
  std::optional<std::size_t> pollsWhileFailing;
  auto [st, log] = serveUntil([&] {
    std::size_t made = calls().size();
    if (made == 2) play("Sweep", "exit", "1");  // Prepare ran: the start-up Sweep is over
    if (made == 3 && pollsAtCleanup == 0) pollsAtCleanup = requestsTo("ssh-delegation/poll");
    // Two Sweeps after Cleanup failed, and the third one fails too.
    if (made == 5 && !pollsWhileFailing) pollsWhileFailing = requestsTo("ssh-delegation/poll");
    if (made == 6) play("Sweep", "exit", "0");
    return pollsWhileFailing && requestsTo("ssh-delegation/poll") > *pollsWhileFailing;
  });
  EXPECT_TRUE(st.ok()) << st.error().message();
  std::vector<std::string> made = calls();
  ASSERT_GE(made.size(), 6u) << log;
  EXPECT_EQ(std::vector<std::string>(made.begin(), made.begin() + 3),
            (std::vector<std::string>{"Sweep", "Prepare", "Cleanup"}));
  for (std::size_t i = 3; i < made.size(); ++i) EXPECT_EQ(made[i], "Sweep") << i;
  EXPECT_THAT(log,
              HasSubstr("SSH account cleanup " + kGrantID + ": Windows SSH Cleanup: exit status 1"));
  EXPECT_EQ(pollsWhileFailing, pollsAtCleanup) << "no poll while a leftover account may remain";
  const std::string failed = "SSH approval service: Windows SSH Sweep: exit status 1\n";
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find(failed, at)) != std::string::npos; at += failed.size())
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
}

TEST_F(ApprovalServiceTest, ARevokedAuthorizationEndsTheServiceBeforeTheGrant) {
  // The handler changes the file before it answers the poll, so the service receives the grant
  // when the authorization is already invalid.
  server_->setHandler([&](const RecordedRequest& r) {
    if (r.path == "/api/device/ssh-delegation/poll") {
      // Revoked between start-up and this grant.
      authorize(testing::kTestDeviceID, testing::kTestDeviceToken, std::string(64, 'e').substr(1));
      return MockResponse::json(200, core::json::encode(consoleGrant()));
    }
    return status(204);
  });
  // The condition never holds, so the service has to end by itself. If it went on, it would be
  // cancelled after 40 s and the message below would not match.
  auto [st, log] = serveUntil([] { return false; });
  EXPECT_EQ(st.error().message(), "SSH 授权与当前设备绑定不符，请重新执行本机授权");
  // No Prepare: the grant is dropped before the account script is called for it.
  EXPECT_EQ(calls(), (std::vector<std::string>{"Sweep"}));
  EXPECT_EQ(requestsTo("ssh-delegation/end"), 1u);
}

TEST_F(ApprovalServiceTest, AStopWhileTheServerIsSilentStillPostsTheEnd) {
  MockResponse silent = status(204);
  // Far longer than the 20 s allowed below, so the test passes only if the stop interrupts the
  // waiting poll.
  silent.delay = 60s;
  server_->setHandler([&](const RecordedRequest& r) {
    // The end request is answered at once. With the silent answer, the final post would have to
    // wait as well.
    return r.path == "/api/device/ssh-delegation/end" ? status(204) : silent;
  });
  auto started = std::chrono::steady_clock::now();
  // The request is recorded while its answer is still held back, so the stop comes in the middle
  // of the poll.
  auto [st, log] = serveUntil([&] { return requestsTo("ssh-delegation/poll") >= 1; });
  EXPECT_TRUE(st.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // A poll cut off by the stop is not an error to report.
  EXPECT_EQ(log.find("SSH approval service:"), std::string::npos) << log;
  EXPECT_EQ(requestsTo("ssh-delegation/end"), 1u);
}

}  // namespace
}  // namespace mossgate::client
