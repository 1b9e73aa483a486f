// The one-time code at install time and at the service's start, against the mock server
// (its CA trusted through SSL_CERT_FILE): tried once, refused or enrolled, or left to
// wait when no server answers; and what the rollback puts back.
#include "client/installer/install_enrollment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "client/api/credentials.h"
#include "client/api/pending_enrollment.h"
#include "core/path_text.h"
#include "fixtures/agent_test_bed.h"
#include "fixtures/file_text.h"
#include "fixtures/management_script.h"
#include "platform/access_list.h"

namespace mossgate::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::contentOf;
using ::testing::HasSubstr;

const std::string kEnrolled =
    R"({"id":")" + testing::kTestDeviceID + R"(","token":")" + testing::kTestDeviceToken + R"("})";
const std::string kOlderDevice =
    "{\n  \"id\": \"" + std::string(24, 'o') + "\",\n  \"token\": \"" + std::string(64, 'o') + "\"\n}";

class InstallEnrollment : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::startQueuedBed(bed_));
    server_ = &bed_->server();
    options_.data = core::pathText(data());
    options_.server = server_->url();
  }

  // Made by the install itself: not there before.
  fs::path data() const { return bed_->work() / "Mossgate"; }
  fs::path device() const { return data() / std::string(kDeviceFile); }
  fs::path undo() const { return data() / std::string(platform::kEnrollUndoFile); }
  void refuse() {
    server_->enqueue("/api/device/enroll",
                     testing::MockResponse::json(403, R"({"error":"code spent"})"));
  }
  void accept() { server_->enqueue("/api/device/enroll", testing::MockResponse::json(200, kEnrolled)); }
  void noServer() {
    server_->stop();
    options_.server = "https://127.0.0.1:1";
  }

  std::unique_ptr<testing::AgentTestBed> bed_;
  testing::MockServer* server_ = nullptr;
  Options options_;
};

// A first install into a machine that never had the product: every way it can end, and
// what the rollback leaves (nothing, the state directory included).
TEST_F(InstallEnrollment, AFirstInstallEnrollsFailsOrLeavesTheCodeWaiting) {
  struct Case {
    const char* name;
    bool ok;  // the server accepts the code
  };
  for (const Case& c : {Case{"accepted", true}, Case{"refused", false}}) {
    c.ok ? accept() : refuse();
    core::Status st = enrollAtInstall({"CODE-1", "lab pc", false}, options_);
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), std::string(kInstallUndone) + "code spent");
    }
    EXPECT_EQ(contentOf(device()), c.ok ? testing::testDeviceFile() : "") << c.name;
    EXPECT_FALSE(fs::exists(pendingEnrollmentPath(data()))) << c.name;
    EXPECT_TRUE(fs::exists(undo())) << c.name;
    ASSERT_TRUE(undoEnrollAtInstall(options_).ok()) << c.name;
    EXPECT_FALSE(fs::exists(data())) << c.name << ": the rollback leaves nothing";
  }
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.body.rfind(R"({"alias":"lab pc","code":"CODE-1",)", 0), 0u) << request.body;
  }
}

TEST_F(InstallEnrollment, WithoutAServerTheCodeWaitsAndTheRollbackTakesItAway) {
  noServer();
  core::Status st = enrollAtInstall({"CODE-2", "lab pc", false}, options_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_FALSE(fs::exists(device()));
  auto waiting = loadPendingEnrollment(data());
  ASSERT_TRUE(waiting.ok() && waiting->has_value());
  EXPECT_EQ((*waiting)->code, "CODE-2");
  EXPECT_EQ((*waiting)->alias, "lab pc");

  ASSERT_TRUE(undoEnrollAtInstall(options_).ok());
  EXPECT_FALSE(fs::exists(data()));
}

// A reinstall with a new code replaces device.json; undone, the earlier one is back; once
// the installation is through, the record of it goes.
TEST_F(InstallEnrollment, AReinstallReplacesDeviceJsonAndTheRollbackPutsTheOldOneBack) {
  fs::create_directory(data());
  testing::writeText(device(), kOlderDevice);
  accept();
  ASSERT_TRUE(enrollAtInstall({"CODE-3", "", false}, options_).ok());
  EXPECT_EQ(contentOf(device()), testing::testDeviceFile());
  ASSERT_TRUE(undoEnrollAtInstall(options_).ok());
  EXPECT_EQ(contentOf(device()), kOlderDevice);
  EXPECT_TRUE(fs::is_directory(data()));

  accept();
  ASSERT_TRUE(enrollAtInstall({"CODE-4", "", false}, options_).ok());
  ASSERT_TRUE(forgetEnrollUndo(options_).ok());
  EXPECT_FALSE(fs::exists(undo()));
  ASSERT_TRUE(undoEnrollAtInstall(options_).ok()) << "nothing recorded, nothing undone";
  EXPECT_EQ(contentOf(device()), testing::testDeviceFile());
}

TEST_F(InstallEnrollment, AnUpgradeOrRepairOfAnEnrolledDeviceSendsNoCode) {
  fs::create_directory(data());
  testing::writeText(device(), kOlderDevice);
  accept();
  ASSERT_TRUE(enrollAtInstall({"CODE-5", "pc", true}, options_).ok());
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(contentOf(device()), kOlderDevice);
  EXPECT_FALSE(fs::exists(undo()));
  // Not enrolled yet: an upgrade with a code enrolls.
  fs::remove(device());
  ASSERT_TRUE(enrollAtInstall({"CODE-5", "pc", true}, options_).ok());
  EXPECT_EQ(contentOf(device()), testing::testDeviceFile());
}

// At the service's start: the waiting code enrolls the device and goes, or is refused and
// goes too, so that a spent code is not tried for ever.
TEST_F(InstallEnrollment, TheServiceEnrollsWithTheWaitingCodeOrDropsARefusedOne) {
  fs::create_directory(data());
  struct Case {
    const char* name;
    bool ok;  // the server accepts the code
    PendingProgress progress;
  };
  for (const Case& c : {Case{"refused", false, PendingProgress::kRefused},
                        Case{"accepted", true, PendingProgress::kEnrolled}}) {
    ASSERT_TRUE(savePendingEnrollment(data(), {"CODE-6", "lab pc"}).ok());
    c.ok ? accept() : refuse();
    std::vector<PendingProgress> reports;
    core::Status st =
        enrollPendingAtStart(core::Context::background(), options_, RetryPolicy{10ms, 10ms},
                             [&](PendingProgress p, const std::string&) { reports.push_back(p); });
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_THAT(st.error().message(), HasSubstr(std::string(kWaitingCodeRefused) + "code spent"));
    }
    EXPECT_EQ(reports, std::vector<PendingProgress>{c.progress}) << c.name;
    EXPECT_FALSE(fs::exists(pendingEnrollmentPath(data()))) << c.name;
  }
  EXPECT_EQ(contentOf(device()), testing::testDeviceFile());
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1].body, HasSubstr(R"("alias":"lab pc","code":"CODE-6")"));
}

// An error that does not say the code is spent (a server error, an answer that carries no
// credentials) leaves it waiting, and it enrolls once the server accepts it.
TEST_F(InstallEnrollment, TheServiceKeepsTheWaitingCodeThroughFailuresThatAreNoRefusal) {
  fs::create_directory(data());
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  const Case cases[] = {
      {"a server error",
       [&] {
         server_->enqueue("/api/device/enroll", testing::MockResponse::json(503, R"({"error":"busy"})"));
       }},
      {"an answer without credentials",
       [&] { server_->enqueue("/api/device/enroll", testing::MockResponse::json(200, "{}")); }},
  };
  for (const Case& c : cases) {
    fs::remove(device());
    ASSERT_TRUE(savePendingEnrollment(data(), {"CODE-7", "lab pc"}).ok());
    c.fail();
    std::vector<PendingProgress> reports;
    core::Status st =
        enrollPendingAtStart(core::Context::background(), options_, RetryPolicy{10ms, 10ms},
                             [&](PendingProgress p, const std::string&) {
                               reports.push_back(p);
                               if (p != PendingProgress::kWaiting) return;
                               accept();  // the next try is answered
                             });
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    EXPECT_EQ(reports,
              (std::vector<PendingProgress>{PendingProgress::kWaiting, PendingProgress::kEnrolled}))
        << c.name;
    EXPECT_EQ(contentOf(device()), testing::testDeviceFile()) << c.name;
    EXPECT_FALSE(fs::exists(pendingEnrollmentPath(data()))) << c.name;
  }
}

}  // namespace
}  // namespace mossgate::client
