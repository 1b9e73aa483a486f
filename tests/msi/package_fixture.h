// What the Windows package tests share: a Wine prefix of each test's own, booted from
// nothing, the mock management server on the Windows test build's endpoint
// (https://localhost:17443) trusted there, msiexec with a verbose log, and probes of what
// the package left behind (services, products, files, the dashboard).
//
//   TEST_F(WindowsPackage, Installs) {
//     enqueueEnrollAnswer();
//     ASSERT_EQ(msiexec("/i", current_, {"ENROLLCODE=..."}).exitCode, 0) << installerLog();
//   }
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/installer/product_setup.h"
#include "client/service/client_service.h"
#include "core/version.h"
#include "fixtures/file_text.h"
#include "fixtures/management_script.h"
#include "fixtures/program_run.h"
#include "fixtures/test_certs.h"
#include "fixtures/wine.h"
#include "msi/fresh_prefix.h"
#include "platform/command_line.h"
#include "platform/system_info.h"

namespace mossgate::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::uint16_t kEndpointPort = 17443;  // the Windows test build's endpoint
inline constexpr const char* kUpgradeCode = "{7C0B5B8E-3F4D-4B57-9A53-2F1F8A7E6D01}";
inline constexpr const char* kCode = "ONE-TIME-7731";
inline constexpr const char* kInstalled = "C:\\Program Files\\Mossgate\\mossgate-client.exe";

inline std::string olderVersion() {
  std::string version(core::kProductVersion);
  return std::to_string(version[0] - '0' - 1) + version.substr(1);
}

class WindowsPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto build = findWindowsBuild();
    if (!build.ok()) GTEST_SKIP() << build.error().message();
    build_ = *build;
    fs::path packages = fs::path(*platform::environmentVariable(kWindowsBuildVariable)) / "msi";
    current_ = packages / ("mossgate-client-" + std::string(core::kProductVersion) + "-x64.msi");
    older_ = packages / ("mossgate-client-" + olderVersion() + "-x64.msi");
    rebuilt_ = packages / "rebuilt" / current_.filename();
    failing_ = packages / "failing" / current_.filename();
    for (const fs::path& package : {current_, older_, rebuilt_, failing_}) {
      if (!fs::exists(package)) {
        GTEST_SKIP()
            << "no " << package << ": the test command builds it (tools/build-msi.sh, "
            << "tests/msi/older_package.py, tests/msi/failing_package.sh), which needs MOSSGATE_FRP_DIR";
      }
    }
    auto prefix = FreshPrefix::boot(build_);
    ASSERT_TRUE(prefix.ok()) << prefix.error().message();
    prefix_ = std::move(*prefix);
    auto certs = makeTestCertificates(work_.path());
    ASSERT_TRUE(certs.ok()) << certs.error().message();
    certs_ = *certs;
    ProgramRun trusted = prefix_->wine({windowsPath(build_.trustCa), windowsPath(certs_.caFile)});
    ASSERT_EQ(trusted.exitCode, 0) << trusted.err;
    ASSERT_TRUE(startServer());
  }

  // The management server, on the endpoint and with the certificates the prefix trusts;
  // stopped, the endpoint refuses connections.
  bool startServer() {
    auto script = ManagementScript::start(kEndpointPort, certs_);
    if (!script.ok()) ADD_FAILURE() << script.error().message();
    if (!script.ok()) return false;
    script_ = std::move(*script);
    return true;
  }
  void stopServer() { script_.reset(); }

  void enqueueEnrollAnswer() {
    script_->server().enqueue("/api/device/enroll",
                              MockResponse::json(200, R"({"id":")" + kTestDeviceID + R"(","token":")" +
                                                          kTestDeviceToken + R"("})"));
  }

  // msiexec with a verbose log, which the test reads afterwards; with umask 077, as the
  // prefix's services (fresh_prefix.h), for the folders its custom actions make.
  ProgramRun msiexec(const std::string& action, const fs::path& package,
                     std::vector<std::string> properties = {}) {
    std::vector<std::string> args = {"-c",
                                     "umask 077 && exec \"$0\" \"$@\"",
                                     kWine64,
                                     "msiexec",
                                     action,
                                     windowsPath(package),
                                     "/qn",
                                     "/l*v",
                                     windowsPath(log_)};
    args.insert(args.end(), properties.begin(), properties.end());
    return runProgram("/bin/sh", args, "", prefix_->env(), 300s);
  }

  std::string installerLog() const {
    // Windows Installer writes its log in UTF-16 or the ANSI code page; Wine's is ASCII.
    return contentOf(log_);
  }

  std::string probe(const std::vector<std::string>& args) {
    std::vector<std::string> all = {windowsPath(build_.child)};
    all.insert(all.end(), args.begin(), args.end());
    return prefix_->wine(all).out;
  }

  // The service control manager of the test's prefix, whichever prefix it is now.
  WineServices services() const { return WineServices(build_, prefix_->env()); }
  std::string query(const std::string& service = client::kClientServiceName) const {
    return services().query(service);
  }
  bool waitForState(int state, std::chrono::seconds timeout) const {
    return services().waitForState(client::kClientServiceName, state, timeout);
  }

  std::string dashboardStatus() { return dashboardStatusOnceUp("17789", 60s); }

  // The Programs and Features entries (all of them: the prefix has no other).
  std::string uninstallEntries() {
    return prefix_
        ->wine({"reg", "query", "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "/s"})
        .out;
  }

  std::string urlSchemeCommand() {
    return prefix_
        ->wine({"reg", "query", "HKLM\\Software\\Classes\\mossgate-ssh-settings\\shell\\open\\command",
                "/ve"})
        .out;
  }

  // The "Mossgate Client <version>" lines of the client service's log, in order.
  std::vector<std::string> loggedVersions() {
    std::vector<std::string> versions;
    std::string text = contentOf(data() / "logs" / "MossgateClient.log");
    for (std::size_t at = text.find(" Mossgate Client "); at != std::string::npos;
         at = text.find(" Mossgate Client ", at + 1)) {
      versions.push_back(text.substr(at + 17, text.find('\n', at) - at - 17));
    }
    return versions;
  }

  fs::path programFiles() const { return prefix_->driveC() / "Program Files" / "Mossgate"; }
  fs::path data() const { return prefix_->driveC() / "ProgramData" / "Mossgate"; }
  fs::path startMenu() const {
    return prefix_->driveC() / "ProgramData/Microsoft/Windows/Start Menu/Programs";
  }

  std::vector<fs::path> shortcuts() const {
    std::vector<fs::path> links;
    for (const client::StartMenuEntry& entry : client::kStartMenu) {
      links.push_back(startMenu() / (std::string(entry.name) + ".lnk"));
    }
    links.push_back(startMenu() / (std::string(client::kEnrollHelpEntry) + ".lnk"));
    return links;
  }

  WindowsBuild build_;
  fs::path current_;
  fs::path older_;
  fs::path rebuilt_;
  fs::path failing_;
  std::unique_ptr<FreshPrefix> prefix_;
  TempDir work_;
  TestCertificates certs_;
  std::unique_ptr<ManagementScript> script_;
  fs::path log_ = work_.path() / "msiexec.log";
};

}  // namespace mossgate::testing
