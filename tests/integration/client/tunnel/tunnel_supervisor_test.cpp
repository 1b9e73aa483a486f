// The tunnel supervisor driving the stand-in frpc: reload versus restart, rollback,
// and what a refused configuration leaves alone.
#include "client/tunnel/tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "client/tunnel/tunnel_config.h"
#include "core/event_loop.h"
#include "fixtures/file_text.h"
#include "fixtures/frpc_standin.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_certs.h"
#include "fixtures/wait_until.h"

namespace mossgate::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::contentOf;
using ::testing::HasSubstr;

// Counts the stand-in's invocations of one kind ("verify", "reload", "run"). A started
// child writes its "run" line itself, a moment after apply returned: wait for it.
int invocations(const fs::path& record, const std::string& kind, int expected = -1) {
  if (expected >= 0)
    testing::waitUntil([&] { return testing::standInInvocations(record, kind) >= expected; }, 5s);
  return testing::standInInvocations(record, kind);
}

class TunnelSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = testing::makeTestCertificates(certDir_.path());
    ASSERT_TRUE(certs.ok()) << certs.error().message();
    ca_ = certs->caPem;
    record_ = data_.path() / "invocations.log";
    knobs_ = certDir_.path() / "knobs";
    std::ofstream(knobs_) << "";
    recordEnv_ = std::make_unique<testing::ScopedEnv>("FRPC_STANDIN_RECORD", record_.string());
    knobsEnv_ = std::make_unique<testing::ScopedEnv>("FRPC_STANDIN_KNOBS", knobs_.string());
    Options options;
    options.data = data_.path().string();
    options.frpc = testing::standInFrpcPath();
    tunnel_ = std::make_unique<Tunnel>(core::sharedEventLoop(), options,
                                       core::Credentials{std::string(24, 'd'), std::string(64, 't')});
  }

  void TearDown() override {
    ctx_.cancel();  // the children that teardown kills are expected to end
    tunnel_.reset();
  }

  void setKnobs(const std::string& lines) { std::ofstream(knobs_, std::ios::trunc) << lines; }

  core::Snapshot snapshot(std::uint16_t remotePort) const {
    core::Snapshot s;
    s.revision = 1;
    s.host = "frp.example.com";
    s.port = 7000;
    s.token = std::string(32, 'x');
    s.ca = ca_;
    core::Mapping m;
    m.id = "65f0c0ffee0000000000abcd";
    m.target = "127.0.0.1";
    m.local = 9;
    m.remote = remotePort;
    m.enabled = true;
    s.mappings.push_back(m);
    return s;
  }

  fs::path config() const { return data_.path() / "frpc.toml"; }
  bool candidateLeft() const { return fs::exists(data_.path() / "frpc.toml.next.toml"); }

  testing::TempDir certDir_;
  testing::TempDir data_;
  std::string ca_;
  fs::path record_;
  fs::path knobs_;
  std::unique_ptr<testing::ScopedEnv> recordEnv_;
  std::unique_ptr<testing::ScopedEnv> knobsEnv_;
  std::unique_ptr<Tunnel> tunnel_;
  core::Context ctx_ = core::Context::background().withCancel();
};

TEST_F(TunnelSupervisorTest, NewMappingsAloneReloadAndKeepAdminPortAndPassword) {
  ASSERT_TRUE(tunnel_->apply(ctx_, snapshot(testing::freeLoopbackPort())).ok());
  ASSERT_TRUE(tunnel_->alive());
  EXPECT_EQ(contentOf(data_.path() / "ca.crt"), ca_);
  std::string admin = tunnel_->admin(), password = tunnel_->password();
  EXPECT_THAT(admin, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_EQ(password.size(), 48u);
  ASSERT_TRUE(testing::waitForListener(adminPort(admin), 10s));

  core::Snapshot changed = snapshot(testing::freeLoopbackPort());
  changed.revision = 2;
  changed.mappings.push_back(changed.mappings[0]);
  changed.mappings[1].id = "65f0c0ffee0000000000abce";
  auto st = tunnel_->apply(ctx_, changed);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(tunnel_->admin(), admin);
  EXPECT_EQ(tunnel_->password(), password);
  EXPECT_EQ(invocations(record_, "run", 1), 1);
  EXPECT_EQ(invocations(record_, "reload"), 1);
  EXPECT_THAT(contentOf(config()), HasSubstr("65f0c0ffee0000000000abce"));
  EXPECT_FALSE(candidateLeft());
}

struct LoginChange {
  const char* name;
  std::function<void(core::Snapshot&)> change;
};

// frpc keeps what it read at start across a reload (a rotated token would lock it out
// for good): each of these starts a new frpc with a new admin port and password.
TEST_F(TunnelSupervisorTest, LoginTimeChangesStartANewFrpc) {
  const std::vector<LoginChange> cases = {
      {"a rotated frp token", [](core::Snapshot& s) { s.token = std::string(40, 'y'); }},
      {"a CA that differs by a line feed", [](core::Snapshot& s) { s.ca += "\n"; }},
      {"another host", [](core::Snapshot& s) { s.host = "frp2.example.com"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    tunnel_->stop();
    core::Snapshot first = snapshot(testing::freeLoopbackPort());
    ASSERT_TRUE(tunnel_->apply(ctx_, first).ok());
    ASSERT_EQ(invocations(record_, "run", 1), 1);
    std::string admin = tunnel_->admin(), password = tunnel_->password();

    core::Snapshot changed = first;
    c.change(changed);
    auto st = tunnel_->apply(ctx_, changed);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_TRUE(tunnel_->alive());
    EXPECT_NE(tunnel_->password(), password);
    EXPECT_NE(tunnel_->admin(), admin);
    EXPECT_EQ(invocations(record_, "run", 2), 2);
    EXPECT_EQ(invocations(record_, "reload"), 0);
    EXPECT_EQ(contentOf(data_.path() / "ca.crt"), changed.ca);
    EXPECT_EQ(contentOf(config()),
              renderConfig({changed, core::Credentials{std::string(24, 'd'), std::string(64, 't')},
                            data_.path(), tunnel_->admin(), tunnel_->password()}));

    // The same settings once more: the new child reloads.
    ASSERT_TRUE(tunnel_->apply(ctx_, changed).ok());
    EXPECT_EQ(invocations(record_, "reload"), 1);
    EXPECT_EQ(invocations(record_, "run"), 2);
  }
}

TEST_F(TunnelSupervisorTest, FailedVerifyLeavesRunningChildAndFileUntouched) {
  ASSERT_TRUE(tunnel_->apply(ctx_, snapshot(testing::freeLoopbackPort())).ok());
  std::string before = contentOf(config());
  setKnobs("FRPC_STANDIN_VERIFY_FAIL=1\n");
  auto st = tunnel_->apply(ctx_, snapshot(testing::freeLoopbackPort()));
  EXPECT_EQ(st.error().message(), "frpc verify: exit status 1");
  EXPECT_TRUE(tunnel_->alive());
  EXPECT_EQ(contentOf(config()), before);
  EXPECT_EQ(invocations(record_, "reload"), 0);
  EXPECT_FALSE(candidateLeft());
}

TEST_F(TunnelSupervisorTest, HangingVerifyIsCutAfterFourSeconds) {
  setKnobs("FRPC_STANDIN_VERIFY_DELAY_MS=30000\n");
  auto started = std::chrono::steady_clock::now();
  auto st = tunnel_->apply(ctx_, snapshot(testing::freeLoopbackPort()));
  EXPECT_EQ(st.error().message(), "frpc verify: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(tunnel_->alive());
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_FALSE(candidateLeft());
}

TEST_F(TunnelSupervisorTest, FailedReloadRestoresTheFormerFile) {
  ASSERT_TRUE(tunnel_->apply(ctx_, snapshot(testing::freeLoopbackPort())).ok());
  std::string before = contentOf(config());
  setKnobs("FRPC_STANDIN_RELOAD_FAIL=1\n");
  auto st = tunnel_->apply(ctx_, snapshot(testing::freeLoopbackPort()));
  EXPECT_EQ(st.error().message(), "frpc reload: exit status 1");
  EXPECT_EQ(contentOf(config()), before);
  EXPECT_EQ(invocations(record_, "reload"), 2);  // the failed one, then the one after rollback
  EXPECT_TRUE(tunnel_->alive());
  EXPECT_FALSE(candidateLeft());
}

TEST_F(TunnelSupervisorTest, FailedReloadWithoutFormerFileKeepsTheNewOne) {
  ASSERT_TRUE(tunnel_->apply(ctx_, snapshot(testing::freeLoopbackPort())).ok());
  ASSERT_TRUE(testing::waitForListener(adminPort(tunnel_->admin()), 10s));  // it has read the file
  fs::remove(config());
  setKnobs("FRPC_STANDIN_RELOAD_FAIL=1\n");
  core::Snapshot next = snapshot(testing::freeLoopbackPort());
  EXPECT_FALSE(tunnel_->apply(ctx_, next).ok());
  EXPECT_THAT(contentOf(config()), HasSubstr("remotePort = " + std::to_string(next.mappings[0].remote)));
  EXPECT_EQ(invocations(record_, "reload"), 1);
}

TEST_F(TunnelSupervisorTest, RefusedConfigurationTouchesNothing) {
  ASSERT_TRUE(tunnel_->apply(ctx_, snapshot(testing::freeLoopbackPort())).ok());
  std::string admin = tunnel_->admin();
  std::string before = contentOf(config());
  // A new endpoint together with a bad mapping: the working child must keep running.
  core::Snapshot bad = snapshot(testing::freeLoopbackPort());
  bad.host = "other.example.com";
  bad.mappings[0].target = "8.8.8.8";
  EXPECT_EQ(tunnel_->apply(ctx_, bad).error().message(), kInvalidMapping);
  core::Snapshot badCA = snapshot(testing::freeLoopbackPort());
  badCA.ca = "not a certificate";
  EXPECT_EQ(tunnel_->apply(ctx_, badCA).error().message(), kInvalidCA);
  core::Snapshot badPort = snapshot(testing::freeLoopbackPort());
  badPort.port = 7001;
  EXPECT_EQ(tunnel_->apply(ctx_, badPort).error().message(), kInvalidEndpoint);

  EXPECT_TRUE(tunnel_->alive());
  EXPECT_EQ(tunnel_->admin(), admin);
  EXPECT_EQ(contentOf(config()), before);
  EXPECT_EQ(contentOf(data_.path() / "ca.crt"), ca_);
  EXPECT_EQ(invocations(record_, "run", 1), 1);
  EXPECT_EQ(invocations(record_, "verify"), 1);
}

TEST_F(TunnelSupervisorTest, ChildThatEndsIsNoticedAndStartedAnew) {
  core::Snapshot s = snapshot(testing::freeLoopbackPort());
  setKnobs("FRPC_STANDIN_CRASH_AFTER_MS=300\n");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tunnel_->apply(ctx_, s).ok());
  std::string password = tunnel_->password();
  testing::waitUntil([&] { return !tunnel_->alive(); }, 5s);
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(tunnel_->alive());
  EXPECT_THAT(logged, HasSubstr("FRP process exited: exit status 1\n"));

  setKnobs("");
  ASSERT_TRUE(tunnel_->apply(ctx_, s).ok());  // unchanged configuration, new child
  EXPECT_TRUE(tunnel_->alive());
  EXPECT_NE(tunnel_->password(), password);
  EXPECT_EQ(invocations(record_, "run", 2), 2);
  EXPECT_EQ(invocations(record_, "reload"), 0);
}

TEST_F(TunnelSupervisorTest, StopEndsTheChildAndClearsTheRecord) {
  ASSERT_TRUE(tunnel_->apply(ctx_, snapshot(testing::freeLoopbackPort())).ok());
  std::uint16_t port = static_cast<std::uint16_t>(adminPort(tunnel_->admin()));
  ASSERT_TRUE(testing::waitForListener(port, 10s));
  tunnel_->stop();
  EXPECT_FALSE(tunnel_->alive());
  EXPECT_EQ(tunnel_->admin(), "");
  EXPECT_EQ(tunnel_->password(), "");
  EXPECT_FALSE(testing::waitForListener(port, 200ms));
  tunnel_->stop();  // nothing left to stop: returns at once
}

TEST_F(TunnelSupervisorTest, MissingFrpcFailsWithoutLeftovers) {
  Options options;
  options.data = data_.path().string();
  options.frpc = (data_.path() / "no-frpc").string();
  Tunnel tunnel(core::sharedEventLoop(), options,
                core::Credentials{std::string(24, 'd'), std::string(64, 't')});
  auto st = tunnel.apply(ctx_, snapshot(testing::freeLoopbackPort()));
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("frpc verify: "));
  EXPECT_FALSE(tunnel.alive());
  EXPECT_FALSE(candidateLeft());
}

}  // namespace
}  // namespace mossgate::client
