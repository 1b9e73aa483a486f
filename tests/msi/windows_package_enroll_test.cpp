// The one-time code through the Windows package, under Wine's msiexec in a prefix of each
// test's own (package_fixture.h): a code the server refuses fails the installation and
// leaves nothing; with the server away the installation goes through and the client
// service enrolls once the server is back; a reinstall into the state directory an
// earlier installation left enrolls; an upgrade of an enrolled device sends no code. In
// every one of them the code is in no log, table or registry value of the machine: only
// in the file where it waits, while it waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/api/pending_enrollment.h"
#include "client/installer/install_enrollment.h"
#include "msi/package_fixture.h"
#include "fixtures/wait_until.h"
#include "platform/access_list.h"

namespace mossgate::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr int kInstallFailure = 1603 % 256;  // as a Linux parent sees msiexec's exit code
constexpr const char* kOtherCode = "SECOND-CODE-4402";

class WindowsPackageEnroll : public WindowsPackage {
 protected:
  // Every file of the prefix and the installer's log that holds `text`, but the file
  // where a code waits for the server.
  std::vector<std::string> filesHolding(const std::string& text) {
    fs::path root = prefix_->driveC().parent_path();
    ProgramRun found = runProgram("/bin/grep", {"-rlaF", text, root.string(), log_.string()});
    std::vector<std::string> files;
    std::size_t from = 0;
    for (std::size_t end; (end = found.out.find('\n', from)) != std::string::npos; from = end + 1) {
      std::string file = found.out.substr(from, end - from);
      if (fs::path(file) != pendingFile()) files.push_back(file);
    }
    return files;
  }

  fs::path pendingFile() const { return client::pendingEnrollmentPath(data()); }

  std::string serviceLog() const { return contentOf(data() / "logs" / "MossgateClient.log"); }

  void expectNothingInstalled() {
    EXPECT_EQ(query(), "open: 1060\n");
    EXPECT_FALSE(fs::exists(programFiles() / "mossgate-client.exe"));
    EXPECT_EQ(probe({"products", kUpgradeCode}), "");
    for (const fs::path& link : shortcuts()) EXPECT_FALSE(fs::exists(link)) << link;
    EXPECT_FALSE(fs::exists(data() / "device.json"));
    EXPECT_FALSE(fs::exists(pendingFile()));
    EXPECT_FALSE(fs::exists(data() / std::string(platform::kEnrollUndoFile)));
  }
};

// A first install: an alias alone is refused before anything is changed; a code the
// server refuses undoes the installation, with the server's reason in the installer's
// log and in the event log.
TEST_F(WindowsPackageEnroll, ARefusedCodeFailsTheInstallAndLeavesNothing) {
  ProgramRun aliasAlone = msiexec("/i", current_, {"ALIAS=lab pc"});
  EXPECT_EQ(aliasAlone.exitCode, kInstallFailure) << installerLog();
  EXPECT_THAT(installerLog(), HasSubstr(std::string(client::kAliasNeedsCode)));
  expectNothingInstalled();
  EXPECT_TRUE(script_->server().requests().empty());

  script_->server().enqueue("/api/device/enroll",
                            MockResponse::json(403, R"({"error":"code spent 93"})"));
  ProgramRun refused = msiexec("/i", current_, {std::string("ENROLLCODE=") + kCode, "ALIAS=lab pc"});
  EXPECT_EQ(refused.exitCode, kInstallFailure) << installerLog();
  ASSERT_EQ(script_->server().requests().size(), 1u);
  EXPECT_THAT(script_->server().requests()[0].body,
              HasSubstr(std::string("\"code\":\"") + kCode + "\""));
  std::string reason = std::string(client::kInstallUndone) + "code spent 93";
  EXPECT_THAT(installerLog(), HasSubstr(reason));
  EXPECT_THAT(refused.err + prefix_->servicesOutput(), HasSubstr("code spent 93")) << "no event";
  expectNothingInstalled();
  EXPECT_FALSE(fs::exists(data())) << "the state directory this installation made";
  EXPECT_THAT(filesHolding(kCode), IsEmpty());
}

// Enrolled, then failed later: set-up refuses a link that someone left inside
// SSH-Approval. The rollback takes device.json away with everything else: a failed first
// install leaves no device behind that the server counts as enrolled.
TEST_F(WindowsPackageEnroll, AFirstInstallThatFailsAfterEnrollingLeavesNoDeviceJson) {
  const fs::path approval = programFiles() / "SSH-Approval";
  fs::create_directories(approval);
  fs::create_directory_symlink(work_.path(), approval / "elsewhere");
  enqueueEnrollAnswer();
  ProgramRun installed = msiexec("/i", current_, {std::string("ENROLLCODE=") + kCode});
  EXPECT_EQ(installed.exitCode, kInstallFailure) << installerLog();
  ASSERT_EQ(script_->server().requests().size(), 1u) << "enrolled before the failure";
  EXPECT_THAT(installerLog(), HasSubstr("elsewhere"));
  expectNothingInstalled();
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_THAT(filesHolding(kCode), IsEmpty());
  EXPECT_THAT(filesHolding(kTestDeviceToken), IsEmpty());
}

// Installed at boot before the network: the code waits in the state directory and the
// service, started at once, enrolls when the server is there, then removes the file.
TEST_F(WindowsPackageEnroll, WithTheServerAwayTheServiceEnrollsOnceItIsBack) {
  stopServer();
  ProgramRun installed = msiexec("/i", current_, {std::string("ENROLLCODE=") + kCode, "ALIAS=lab pc"});
  ASSERT_EQ(installed.exitCode, 0) << installerLog();
  EXPECT_THAT(installerLog(), HasSubstr(std::string(client::kCodeWaits)));
  EXPECT_TRUE(fs::is_regular_file(pendingFile()));
  EXPECT_EQ(fs::status(pendingFile()).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  EXPECT_FALSE(fs::exists(data() / "device.json"));
  EXPECT_FALSE(fs::exists(data() / std::string(platform::kEnrollUndoFile)));
  EXPECT_THAT(query(), HasSubstr("start: 2\n"));
  EXPECT_THAT(filesHolding(kCode), IsEmpty());

  // The service waits and says so; then the server comes back.
  waitUntil(
      [&] { return serviceLog().find(std::string(client::kEnrollmentWaits)) != std::string::npos; }, 60s,
      500ms);
  ASSERT_THAT(serviceLog(), HasSubstr(std::string(client::kEnrollmentWaits)));
  ASSERT_TRUE(startServer());
  enqueueEnrollAnswer();
  waitUntil([&] { return fs::exists(data() / "device.json"); }, 120s, 500ms);
  EXPECT_EQ(contentOf(data() / "device.json"), testDeviceFile());
  ASSERT_TRUE(waitForState(kServiceRunning, 60s)) << query();
  EXPECT_THAT(dashboardStatus(), HasSubstr("\"state\""));
  EXPECT_FALSE(fs::exists(pendingFile()));
  auto requests = script_->server().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(requests[0].body, HasSubstr(std::string(R"("alias":"lab pc","code":")") + kCode + "\""));
  EXPECT_THAT(serviceLog(), HasSubstr(std::string(client::kEnrolledWithWaitingCode)));
  std::string events = prefix_->servicesOutput();
  EXPECT_THAT(events, HasSubstr(std::string(client::kEnrollmentWaits)));
  EXPECT_THAT(events, HasSubstr(std::string(client::kEnrolledWithWaitingCode)));
  EXPECT_THAT(filesHolding(kCode), IsEmpty());
  EXPECT_THAT(filesHolding(kTestDeviceToken), ::testing::ElementsAre((data() / "device.json").string()));
  EXPECT_EQ(msiexec("/x", current_).exitCode, 0) << installerLog();
}

// Removed and installed again with a new code: the state directory (and the device.json)
// that the first installation left are taken in, and the new code enrolls the device.
TEST_F(WindowsPackageEnroll, AReinstallWithACodeIntoTheLeftStateDirectoryEnrolls) {
  enqueueEnrollAnswer();
  ASSERT_EQ(msiexec("/i", current_, {std::string("ENROLLCODE=") + kCode}).exitCode, 0) << installerLog();
  ASSERT_TRUE(waitForState(kServiceRunning, 60s)) << query();
  ASSERT_EQ(msiexec("/x", current_).exitCode, 0) << installerLog();
  ASSERT_EQ(contentOf(data() / "device.json"), testDeviceFile());

  const std::string other =
      R"({"id":")" + std::string(24, 'n') + R"(","token":")" + std::string(64, 'n') + R"("})";
  script_->server().enqueue("/api/device/enroll", MockResponse::json(200, other));
  ProgramRun again = msiexec("/i", current_, {std::string("ENROLLCODE=") + kOtherCode});
  ASSERT_EQ(again.exitCode, 0) << installerLog();
  EXPECT_THAT(contentOf(data() / "device.json"), HasSubstr(std::string(24, 'n')));
  EXPECT_TRUE(waitForState(kServiceRunning, 60s)) << query();
  EXPECT_EQ(fs::status(data()).permissions() & fs::perms::others_all, fs::perms::none);
  for (const char* code : {kCode, kOtherCode}) EXPECT_THAT(filesHolding(code), IsEmpty()) << code;
  EXPECT_EQ(msiexec("/x", current_).exitCode, 0) << installerLog();
}

// An upgrade given a code (one command line for every machine of a fleet) sends none when
// the device is enrolled: device.json stays byte for byte.
TEST_F(WindowsPackageEnroll, AnUpgradeOfAnEnrolledDeviceIgnoresTheCode) {
  enqueueEnrollAnswer();
  ASSERT_EQ(msiexec("/i", older_, {std::string("ENROLLCODE=") + kCode}).exitCode, 0) << installerLog();
  ASSERT_TRUE(waitForState(kServiceRunning, 60s)) << query();
  const std::string device = contentOf(data() / "device.json");
  ASSERT_EQ(device, testDeviceFile());
  const std::size_t before = script_->server().requests().size();

  ProgramRun upgraded =
      msiexec("/i", current_, {std::string("ENROLLCODE=") + kOtherCode, "ALIAS=new name"});
  ASSERT_EQ(upgraded.exitCode, 0) << installerLog();
  EXPECT_THAT(installerLog(), HasSubstr(std::string(client::kCodeIgnored)));
  EXPECT_EQ(contentOf(data() / "device.json"), device);
  auto requests = script_->server().requests();
  for (std::size_t i = before; i < requests.size(); ++i)
    EXPECT_NE(requests[i].path, "/api/device/enroll");
  EXPECT_TRUE(waitForState(kServiceRunning, 60s)) << query();
  EXPECT_FALSE(fs::exists(pendingFile()));
  for (const char* code : {kCode, kOtherCode}) EXPECT_THAT(filesHolding(code), IsEmpty()) << code;
  EXPECT_EQ(msiexec("/x", current_).exitCode, 0) << installerLog();
}

}  // namespace
}  // namespace mossgate::testing
