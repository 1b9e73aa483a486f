// The Windows package installed, upgraded and removed by Wine's msiexec in a prefix of
// each test's own, against the mock management server on the test build's endpoint
// (https://localhost:17443): what an administrator's msiexec /qn leaves behind.
//
// The packages are those the test command builds into <Windows build>/msi: the build's
// version, an older one (tests/msi/older_package.py), a second build of the build's
// version (rebuilt/) and one that fails late (failing/, tests/msi/failing_package.sh).
// Skipped, saying why, without them. Wine keeps no access lists (only Unix modes) and restarts no failed service;
// neither is asserted here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "msi/package_fixture.h"

namespace mossgate::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(WindowsPackage, InstallsEnrolledRemovesAndInstallsAgain) {
  enqueueEnrollAnswer();
  ProgramRun installed = msiexec("/i", current_, {std::string("ENROLLCODE=") + kCode, "ALIAS=wine pc"});
  ASSERT_EQ(installed.exitCode, 0) << installerLog();

  for (const char* file :
       {"mossgate-client.exe", "frpc.exe", "frp-LICENSE.txt", "ENROLL.txt", "Remote-SSH.ps1",
        "SSH-Settings.ps1", "MossgateSSH.Common.ps1", "MossgateSSH.Windows.ps1"}) {
    EXPECT_TRUE(fs::is_regular_file(programFiles() / file)) << file;
  }
  EXPECT_TRUE(fs::is_directory(programFiles() / "SSH-Approval"));
  // Enrolled with the code and the alias, which went to the server and nowhere else.
  EXPECT_EQ(contentOf(data() / "device.json"), testDeviceFile());
  auto requests = script_->server().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].path, "/api/device/enroll");
  EXPECT_THAT(requests[0].body, HasSubstr(std::string(R"("code":")") + kCode + "\""));
  EXPECT_THAT(requests[0].body, HasSubstr(R"("alias":"wine pc")"));
  std::string log = installerLog();
  EXPECT_THAT(log, HasSubstr("MossgateSetUp"));  // the log is the installer's, whole
  EXPECT_THAT(log, Not(HasSubstr(kCode)));
  EXPECT_THAT(log, Not(HasSubstr(kTestDeviceToken)));

  // The client service as install-service defines it, started.
  std::string config = query();
  std::string commandLine = platform::windowsCommandLine(
      kInstalled,
      {"service", "-data", "C:\\ProgramData\\Mossgate", "-frpc", "C:\\Program Files\\Mossgate\\frpc.exe",
       "-server", "https://localhost:17443", "-listen", "127.0.0.1:17789"});
  EXPECT_THAT(config, HasSubstr("binary: " + commandLine + "\n"));
  EXPECT_THAT(config, HasSubstr("type: 16\nstart: 2\nerror control: 0\n"));
  EXPECT_THAT(config, HasSubstr("account: NT AUTHORITY\\LocalService\ndisplay: Mossgate Client\n"));
  EXPECT_THAT(config, HasSubstr("description: Managed FRP tunnel client\n"));
  ASSERT_TRUE(waitForState(kServiceRunning, 60s)) << query();
  EXPECT_THAT(dashboardStatus(), HasSubstr("\"revision\":0"));
  EXPECT_EQ(loggedVersions(), std::vector<std::string>{std::string(core::kProductVersion)});

  // What the approval service checks at its start (the program, the scripts, frpc and
  // SSH-Approval belong to administrators and nobody else may change them) holds right
  // after installation: the settings window's install-ssh-approval goes through, and
  // the removal below takes that service away too.
  ProgramRun approval = prefix_->wine({kInstalled, "install-ssh-approval"});
  EXPECT_EQ(approval.exitCode, 0) << approval.err;
  EXPECT_THAT(query(client::kSSHApprovalServiceName), HasSubstr("display: Mossgate SSH Approval\n"));

  EXPECT_THAT(urlSchemeCommand(), HasSubstr(std::string("\"") + kInstalled + "\" open-ssh-settings"));
  for (const fs::path& link : shortcuts()) EXPECT_TRUE(fs::is_regular_file(link)) << link;
  EXPECT_EQ(probe({"products", kUpgradeCode}),
            std::string(core::kProductVersion) + " Mossgate Client\n");

  // Removed: services, program files, the URL scheme and the Start menu; the device stays.
  ProgramRun removed = msiexec("/x", current_);
  ASSERT_EQ(removed.exitCode, 0) << installerLog();
  EXPECT_EQ(query(), "open: 1060\n");
  EXPECT_EQ(query(client::kSSHApprovalServiceName), "open: 1060\n");
  EXPECT_FALSE(fs::exists(programFiles() / "mossgate-client.exe"));
  EXPECT_FALSE(fs::exists(programFiles() / "SSH-Approval"));
  EXPECT_THAT(urlSchemeCommand(), Not(HasSubstr("open-ssh-settings")));
  for (const fs::path& link : shortcuts()) EXPECT_FALSE(fs::exists(link)) << link;
  EXPECT_EQ(probe({"products", kUpgradeCode}), "");
  EXPECT_EQ(contentOf(data() / "device.json"), testDeviceFile());

  // Installed again without a code: the device kept its credentials, so the service runs.
  ProgramRun again = msiexec("/i", current_);
  ASSERT_EQ(again.exitCode, 0) << installerLog();
  EXPECT_TRUE(waitForState(kServiceRunning, 60s)) << query();
  EXPECT_EQ(msiexec("/x", current_).exitCode, 0) << installerLog();
}

// Without a code the service is in place but waits for enroll: not started, started by
// hand only, so it never fails in a loop. Started before enroll, it fails once: its line
// goes to its log file and, as an error event, to the event log (Wine writes events to
// its debug channel, which the prefix's services write to a file).
TEST_F(WindowsPackage, WithoutACodeTheServiceWaitsForEnroll) {
  ProgramRun installed = msiexec("/i", current_);
  ASSERT_EQ(installed.exitCode, 0) << installerLog();
  std::string config = query();
  EXPECT_THAT(config, HasSubstr("start: 3\n"));
  EXPECT_THAT(config, HasSubstr("state: 1\n"));
  std::this_thread::sleep_for(6s);  // a start nobody asked for would show by then
  EXPECT_THAT(query(), HasSubstr("state: 1\n")) << "started without being asked";
  EXPECT_FALSE(fs::exists(data() / "logs" / "MossgateClient.log"));
  EXPECT_TRUE(fs::is_directory(data()));
  for (const fs::path& link : shortcuts()) EXPECT_TRUE(fs::is_regular_file(link)) << link;

  EXPECT_THAT(services().control("start", client::kClientServiceName), HasSubstr("start: 0"));
  EXPECT_TRUE(waitForState(kServiceStopped, 60s)) << query();
  EXPECT_THAT(query(), HasSubstr("exit: 1066 1\n"));
  std::string device = "C:\\ProgramData\\Mossgate\\device.json";
  EXPECT_THAT(contentOf(data() / "logs" / "MossgateClient.log"), HasSubstr(device));
  std::string events = prefix_->servicesOutput();
  EXPECT_THAT(events, HasSubstr("eventlog"));
  EXPECT_THAT(events, HasSubstr(doubledBackslashes(device)));  // Wine's debug text escapes them
  EXPECT_EQ(msiexec("/x", current_).exitCode, 0) << installerLog();
}

// A newer package over an older one: one product, the service running the new program,
// the device's files as they were. An older one over it is refused. (The older package's
// program differs from the new one in its version resource only; Wine's msiexec removes
// the older version as a plain removal, without UPGRADINGPRODUCTCODE, so what the package
// keeps for an upgrade beyond the state directory, the approval authorization, is not
// asserted here; nor is the refusal's text, which Wine shows only in a window: the
// tables test checks it.)
TEST_F(WindowsPackage, UpgradesInPlaceAndRefusesADowngrade) {
  enqueueEnrollAnswer();
  ProgramRun old = msiexec("/i", older_, {std::string("ENROLLCODE=") + kCode});
  ASSERT_EQ(old.exitCode, 0) << installerLog();
  ASSERT_TRUE(waitForState(kServiceRunning, 60s)) << query();
  ASSERT_THAT(dashboardStatus(), HasSubstr("\"state\""));
  EXPECT_THAT(probe({"resources", kInstalled}), HasSubstr("ProductVersion: " + olderVersion() + "\n"));
  ASSERT_EQ(loggedVersions().size(), 1u);
  std::string device = contentOf(data() / "device.json");
  ASSERT_EQ(device, testDeviceFile());

  ProgramRun upgraded = msiexec("/i", current_);
  ASSERT_EQ(upgraded.exitCode, 0) << installerLog();
  EXPECT_EQ(probe({"products", kUpgradeCode}),
            std::string(core::kProductVersion) + " Mossgate Client\n");
  EXPECT_THAT(probe({"resources", kInstalled}),
              HasSubstr("ProductVersion: " + std::string(core::kProductVersion) + "\n"));
  // Started again from the new file: the older one is gone.
  EXPECT_TRUE(waitForState(kServiceRunning, 60s)) << query();
  EXPECT_THAT(dashboardStatus(), HasSubstr("\"state\""));
  EXPECT_EQ(loggedVersions().size(), 2u);
  EXPECT_EQ(contentOf(data() / "device.json"), device);

  ProgramRun downgraded = msiexec("/i", older_);
  EXPECT_NE(downgraded.exitCode, 0);
  EXPECT_THAT(installerLog(), HasSubstr("LaunchConditions. Return value 0"));
  EXPECT_EQ(probe({"products", kUpgradeCode}),
            std::string(core::kProductVersion) + " Mossgate Client\n");
  EXPECT_THAT(probe({"resources", kInstalled}),
              HasSubstr("ProductVersion: " + std::string(core::kProductVersion) + "\n"));
  EXPECT_TRUE(waitForState(kServiceRunning, 10s)) << query();
  EXPECT_EQ(msiexec("/x", current_).exitCode, 0) << installerLog();
}

// What was there before the package, open to everyone (Wine keeps access lists as Unix
// modes): a state directory with a logs folder and a folder of a user's own, and an
// install folder outside Program Files. The package takes both trees in, so no object
// is left with bits for others, and the service runs from that folder.
TEST_F(WindowsPackage, TakesInAPreMadeStateTreeAndAnInstallFolderOutsideProgramFiles) {
  const fs::path tools = prefix_->driveC() / "Tools" / "Mossgate";
  const std::vector<fs::path> folders = {data(), data() / "logs", data() / "made by a user", tools};
  for (const fs::path& folder : folders) fs::create_directories(folder);
  const std::vector<fs::path> files = {data() / "logs" / "old.log",
                                       data() / "made by a user" / "notes.txt", tools / "notes.txt"};
  for (const fs::path& file : files) writeText(file, "x");
  for (const auto& list : {folders, files}) {
    for (const fs::path& path : list) fs::permissions(path, fs::perms::all);
  }

  enqueueEnrollAnswer();
  ProgramRun installed =
      msiexec("/i", current_, {std::string("ENROLLCODE=") + kCode, "INSTALLDIR=C:\\Tools\\Mossgate\\"});
  ASSERT_EQ(installed.exitCode, 0) << installerLog();
  ASSERT_TRUE(fs::is_regular_file(tools / "mossgate-client.exe"));
  for (const auto& list :
       {folders, files, std::vector<fs::path>{tools / "mossgate-client.exe", data() / "device.json"}}) {
    for (const fs::path& path : list) {
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_all, fs::perms::none) << path;
    }
  }
  EXPECT_THAT(query(), HasSubstr("binary: C:\\Tools\\Mossgate\\mossgate-client.exe service"));
  EXPECT_TRUE(waitForState(kServiceRunning, 60s)) << query();
  EXPECT_EQ(msiexec("/x", current_).exitCode, 0) << installerLog();
}

// A new version whose installation fails after all its own steps (failing_package.sh),
// over an older one that runs: the installation fails with 1603, and the older version is
// still the installed product, its program in place, its service running and the
// dashboard answering; it then goes as usual.
TEST_F(WindowsPackage, AFailedUpgradeLeavesTheOlderVersionRunning) {
  enqueueEnrollAnswer();
  ASSERT_EQ(msiexec("/i", older_, {std::string("ENROLLCODE=") + kCode}).exitCode, 0) << installerLog();
  ASSERT_TRUE(waitForState(kServiceRunning, 60s)) << query();
  std::string device = contentOf(data() / "device.json");

  // (Windows ends with 1603; Wine's msiexec with 1627, of which the exit status keeps 91.)
  ProgramRun failed = msiexec("/i", failing_);
  EXPECT_NE(failed.exitCode, 0) << installerLog();
  EXPECT_THAT(installerLog(), HasSubstr("MossgateRestoreServices"));
  EXPECT_EQ(probe({"products", kUpgradeCode}), olderVersion() + " Mossgate Client\n");
  EXPECT_THAT(probe({"resources", kInstalled}), HasSubstr("ProductVersion: " + olderVersion() + "\n"));
  EXPECT_THAT(query(), HasSubstr("binary: \"" + std::string(kInstalled) + "\" service"));
  EXPECT_TRUE(waitForState(kServiceRunning, 60s)) << query();
  EXPECT_THAT(dashboardStatus(), HasSubstr("\"state\""));
  EXPECT_EQ(contentOf(data() / "device.json"), device);
  for (const fs::path& link : shortcuts()) EXPECT_TRUE(fs::is_regular_file(link)) << link;
  EXPECT_THAT(urlSchemeCommand(), HasSubstr("open-ssh-settings"));

  ASSERT_EQ(msiexec("/x", older_).exitCode, 0) << installerLog();
  EXPECT_EQ(query(), "open: 1060\n");
  EXPECT_FALSE(fs::exists(programFiles() / "mossgate-client.exe"));
  EXPECT_EQ(probe({"products", kUpgradeCode}), "");
}

// The same package as the first install: nothing of it stays, no service, no file, no
// Start-menu entry, no URL scheme, no product.
TEST_F(WindowsPackage, AFailedFirstInstallLeavesNothing) {
  ProgramRun failed = msiexec("/i", failing_);
  EXPECT_NE(failed.exitCode, 0) << installerLog();
  EXPECT_THAT(installerLog(), HasSubstr("MossgateUndoSetUp"));
  EXPECT_EQ(query(), "open: 1060\n");
  EXPECT_EQ(query(client::kSSHApprovalServiceName), "open: 1060\n");
  std::vector<std::string> left;
  if (fs::exists(programFiles())) {
    for (const auto& entry : fs::recursive_directory_iterator(programFiles()))
      left.push_back(entry.path().string());
  }
  EXPECT_THAT(left, ::testing::IsEmpty());
  for (const fs::path& link : shortcuts()) EXPECT_FALSE(fs::exists(link)) << link;
  EXPECT_THAT(urlSchemeCommand(), Not(HasSubstr("open-ssh-settings")));
  EXPECT_EQ(probe({"products", kUpgradeCode}), "");
  EXPECT_THAT(uninstallEntries(), Not(HasSubstr("Mossgate")));
}

// A second build of the same version over the first replaces it: one product, whose
// entry in Programs and Features says who made it, where and how to reach them, in the
// folder the first one was installed into without being told again.
TEST_F(WindowsPackage, ARebuildOfTheSameVersionReplacesTheInstalledProductInItsFolder) {
  enqueueEnrollAnswer();
  ASSERT_EQ(
      msiexec("/i", current_, {std::string("ENROLLCODE=") + kCode, "INSTALLDIR=C:\\Tools\\Mossgate\\"})
          .exitCode,
      0)
      << installerLog();
  ASSERT_TRUE(waitForState(kServiceRunning, 60s)) << query();

  ASSERT_EQ(msiexec("/i", rebuilt_).exitCode, 0) << installerLog();
  EXPECT_EQ(probe({"products", kUpgradeCode}),
            std::string(core::kProductVersion) + " Mossgate Client\n");
  EXPECT_THAT(query(), HasSubstr("binary: C:\\Tools\\Mossgate\\mossgate-client.exe service"));
  EXPECT_TRUE(waitForState(kServiceRunning, 60s)) << query();
  EXPECT_THAT(dashboardStatus(), HasSubstr("\"state\""));
  EXPECT_FALSE(fs::exists(programFiles() / "mossgate-client.exe"));
  std::string entries = uninstallEntries();
  for (const std::string& value : {std::string("Publisher    REG_SZ    Mossgate"),
                                   std::string("URLInfoAbout    REG_SZ    https://localhost:17443"),
                                   std::string("HelpLink    REG_SZ    http://127.0.0.1:17789/"),
                                   std::string("InstallLocation    REG_SZ    C:\\Tools\\Mossgate\\")}) {
    EXPECT_THAT(entries, HasSubstr(value));
  }
  // The icon Programs and Features shows is the product's, kept with its registration.
  EXPECT_THAT(prefix_->wine({"reg", "query", "HKLM\\Software\\Classes\\Installer\\Products", "/s"}).out,
              HasSubstr("ProductIcon"));
  EXPECT_EQ(msiexec("/x", rebuilt_).exitCode, 0) << installerLog();
  EXPECT_EQ(query(), "open: 1060\n");
  EXPECT_EQ(probe({"products", kUpgradeCode}), "");
}

// On a Windows older than 10 the package refuses to install. (Wine shows the refusal's
// text only in a window: the tables test checks it.)
TEST_F(WindowsPackage, RefusesWindowsBefore10) {
  prefix_.reset();
  auto windows7 = FreshPrefix::boot(build_, "win7");
  ASSERT_TRUE(windows7.ok()) << windows7.error().message();
  prefix_ = std::move(*windows7);
  ProgramRun refused = msiexec("/i", current_);
  EXPECT_NE(refused.exitCode, 0) << installerLog();
  EXPECT_THAT(installerLog(), HasSubstr("MOSSGATEWINDOWSBUILD = 7601"));
  EXPECT_THAT(installerLog(), HasSubstr("LaunchConditions. Return value 0"));
  EXPECT_EQ(probe({"products", kUpgradeCode}), "");
  EXPECT_FALSE(fs::exists(programFiles() / "mossgate-client.exe"));
}

}  // namespace
}  // namespace mossgate::testing
