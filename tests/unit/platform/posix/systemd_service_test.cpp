#include "platform/posix/systemd_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fixtures/file_text.h"
#include "fixtures/program_run.h"
#include "fixtures/temp_dir.h"

namespace mossgate::platform {
namespace {

namespace fs = std::filesystem;
using testing::contentOf;
using ::testing::HasSubstr;
using testing::writeText;

// A word made of plain characters stays bare; anything else is put in double quotes and escaped
// inside them.
TEST(SystemdUnit, WordsAreQuotedAsSystemdReadsThem) {
  struct Case {
    std::string word;
    std::string written;
  };
  // Percent signs and dollars are doubled because systemd would expand them as specifiers and
  // variables: /data/50% becomes "/data/50%%". Quotes and backslashes get a backslash, and a line
  // feed becomes \x0a so that the directive stays on one line. The empty word needs its quotes, or
  // the argument would vanish from the command line.
  const std::vector<Case> cases = {
      {"service", "service"},
      {"/var/lib/mossgate", "/var/lib/mossgate"},
      {"https://manage.example:8443/base", "https://manage.example:8443/base"},
      {"127.0.0.1:17789", "127.0.0.1:17789"},
      {"", "\"\""},
      {"/opt/moss gate/bin", "\"/opt/moss gate/bin\""},
      {"/data/\"quoted\"", "\"/data/\\\"quoted\\\"\""},
      {"C:\\back\\slash", "\"C:\\\\back\\\\slash\""},
      {"/data/50%", "\"/data/50%%\""},
      {"/data/$HOME", "\"/data/$$HOME\""},
      {"semi;colon", "\"semi;colon\""},
      {"line\nfeed", "\"line\\x0afeed\""},
      {"/数据", "\"/数据\""},
  };
  for (const Case& c : cases) EXPECT_EQ(systemdWord(c.word), c.written) << c.word;
}

ServiceDefinition clientDefinition(const fs::path& data) {
  return ServiceDefinition{"MossgateClient",
                           "Mossgate Client",
                           "Managed FRP tunnel client",
                           "NT AUTHORITY\\LocalService",
                           "nobody",
                           {"service", "-data", data.string(), "-frpc", "/opt/mossgate/frpc", "-server",
                            "https://manage.example", "-listen", "127.0.0.1:17789"},
                           data};
}

TEST(SystemdUnit, TheUnitRunsTheServiceAsItsAccountAndRestartsIt) {
  std::string unit =
      systemdUnit(clientDefinition("/var/lib/moss gate"), "/usr/local/bin/mossgate-client");
  EXPECT_EQ(unit,
            "[Unit]\n"
            "Description=Managed FRP tunnel client\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=/usr/local/bin/mossgate-client service -data \"/var/lib/moss gate\" -frpc "
            "/opt/mossgate/frpc -server https://manage.example -listen 127.0.0.1:17789\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "User=nobody\n"
            "Group=nobody\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// The executable follows other rules than the arguments: a percent sign is still doubled, but a
// dollar stays single, and a quote, backslash or line feed is refused instead of escaped.
TEST(SystemdUnit, ExecutablesSystemdWouldRefuseAreRefused) {
  struct Case {
    std::string path;
    std::string written;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"/usr/local/bin/mossgate-client", "/usr/local/bin/mossgate-client"},
      {"/opt/moss gate/50%/$x/客户端", "\"/opt/moss gate/50%%/$x/客户端\""},
      {"/opt/moss\"gate/mossgate-client", ""},
      {"/opt/moss\\gate/mossgate-client", ""},
      {"/opt/line\nfeed/mossgate-client", ""},
  };
  for (const Case& c : cases) {
    auto written = systemdExecutable(c.path);
    if (c.written.empty()) {
      ASSERT_FALSE(written.ok()) << c.path;
      // The path is repeated in the error so that the user can see which one was refused.
      EXPECT_THAT(written.error().message(), HasSubstr(c.path));
    } else {
      ASSERT_TRUE(written.ok()) << c.path;
      EXPECT_EQ(*written, c.written);
    }
  }
}

// systemd's own reader accepts the unit, and finds the executable behind a quoted path
// with blanks and specifier and variable signs (it complains when the path it reads is
// not one); the arguments hold quotes and backslashes as well.
TEST(SystemdUnit, SystemdAnalyzeAcceptsTheUnit) {
  // The tool is looked for at this one path; where it is absent the test is skipped, not failed.
  const fs::path analyze = "/usr/bin/systemd-analyze";
  if (!fs::exists(analyze)) GTEST_SKIP() << "systemd-analyze is not installed";
  testing::TempDir dir;
  fs::path folder = dir.path() / "moss gate 50% $x 数据";
  fs::create_directories(folder);
  // The unit has to name a real executable, because verify also checks that the program exists and
  // can be run.
  fs::copy_file("/bin/true", folder / "mossgate-client");
  ServiceDefinition definition = clientDefinition(folder / "data \"quoted\" \\ $x 50%");
  // The pid keeps the unit's name apart from that of another test process running at the same
  // time.
  definition.name = "mossgate-verify-" + std::to_string(::getpid());
  definition.unixUser = "";  // root: systemd-analyze frowns at "nobody"
  fs::path unit = dir.path() / (definition.name + ".service");
  writeText(unit, systemdUnit(definition, folder / "mossgate-client"));
  testing::ProgramRun r = testing::runProgram(analyze.string(), {"verify", unit.string()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err << contentOf(unit);
  // Complaints can be printed while the exit code is still 0, so the error stream has to be empty
  // as well.
  EXPECT_EQ(r.err, "") << contentOf(unit);
}

// A systemctl, useradd and userdel of our own: each call is recorded as one line, and a
// call whose first word names a file "fail-<word>" in the folder fails.
class SystemdInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(units_);
    fs::create_directories(packaged_);
    fs::create_directories(data_);
    writeText(data_ / "device.json", "{}");
    for (const char* tool : {"systemctl", "useradd", "userdel"}) {
      fs::path script = tools_.path() / tool;
      writeText(script, "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> " +
                            (tools_.path() / "calls").string() + "\n[ -e " + tools_.path().string() +
                            "/fail-$1 ] && exit 1\nexit 0\n");
      fs::permissions(script, fs::perms::owner_all);
    }
    setup_.unitDirectory = units_;
    setup_.packagedUnitDirectory = packaged_;
    setup_.systemctl = tools_.path() / "systemctl";
    setup_.useradd = tools_.path() / "useradd";
    setup_.userdel = tools_.path() / "userdel";
    setup_.requireRoot = false;
  }

  std::string calls() { return contentOf(tools_.path() / "calls"); }
  // The file is empty because its existence alone matters. Its name holds no tool, so the word
  // fails for whichever stub gets it first.
  void failOn(const std::string& word) { writeText(tools_.path() / ("fail-" + word), ""); }

  struct stat ownerOf(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info;
  }

  // Members are initialised in the order of declaration, so root_ has to stand before the paths
  // built from it. The directories themselves are made in SetUp.
  testing::TempDir tools_, root_;
  fs::path units_ = root_.path() / "units";
  fs::path packaged_ = root_.path() / "packaged";
  // The blank in the name sends a path that needs quoting through the whole installation.
  fs::path data_ = root_.path() / "data dir";
  SystemdSetup setup_;
};

TEST_F(SystemdInstall, CreatesEnablesAndStartsTheUnitAndRemovesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing the data directory to the account needs root";
  ServiceDefinition definition = clientDefinition(data_);
  ASSERT_TRUE(createSystemdService(definition, "/usr/local/bin/mossgate-client", setup_).ok());
  fs::path unit = units_ / "MossgateClient.service";
  EXPECT_EQ(contentOf(unit), systemdUnit(definition, "/usr/local/bin/mossgate-client"));
  EXPECT_EQ(
      fs::status(unit).permissions() & fs::perms::all,
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(calls(),
            "systemctl daemon-reload\nsystemctl enable MossgateClient.service\n"
            "systemctl start MossgateClient.service\n");
  uid_t nobody = ownerOf(data_).st_uid;
  EXPECT_NE(nobody, 0u) << "the data directory was not handed to the account";
  EXPECT_EQ(ownerOf(data_ / "device.json").st_uid, nobody);

  // A second installation is refused and leaves the first as it was.
  std::string before = contentOf(unit);
  core::Status again = createSystemdService(definition, "/elsewhere/mossgate-client", setup_);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().message(), HasSubstr("already installed"));
  EXPECT_EQ(contentOf(unit), before);

  writeText(tools_.path() / "calls", "");
  ASSERT_TRUE(removeSystemdService("MossgateClient", setup_).ok());
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(calls(),
            "systemctl stop MossgateClient.service\nsystemctl disable MossgateClient.service\n"
            "systemctl daemon-reload\n");
  EXPECT_TRUE(fs::exists(data_ / "device.json")) << "removal touches no data";

  // Removing what is not installed succeeds without a call.
  writeText(tools_.path() / "calls", "");
  EXPECT_TRUE(removeSystemdService("MossgateClient", setup_).ok());
  EXPECT_EQ(calls(), "");
}

// The SSH approval service runs as root: no account is made, nothing changes hands, and
// the unit names no user.
TEST_F(SystemdInstall, ARootServiceMakesNoAccountAndHandsNothingOver) {
  ServiceDefinition definition = clientDefinition(data_);
  definition.name = "MossgateSSHApproval";
  definition.unixUser = "";
  definition.writableDirectory.clear();
  struct stat before = ownerOf(data_);
  ASSERT_TRUE(createSystemdService(definition, "/usr/local/bin/mossgate-client", setup_).ok());
  std::string unit = contentOf(units_ / "MossgateSSHApproval.service");
  EXPECT_EQ(unit, systemdUnit(definition, "/usr/local/bin/mossgate-client"));
  EXPECT_THAT(unit, ::testing::Not(HasSubstr("User=")));
  EXPECT_EQ(calls(),
            "systemctl daemon-reload\nsystemctl enable MossgateSSHApproval.service\n"
            "systemctl start MossgateSSHApproval.service\n");
  EXPECT_EQ(ownerOf(data_).st_uid, before.st_uid);
  ASSERT_TRUE(removeSystemdService("MossgateSSHApproval", setup_).ok());
  EXPECT_FALSE(fs::exists(units_ / "MossgateSSHApproval.service"));
}

// A service to be started by hand (a device not enrolled yet): the unit is written but
// neither enabled nor started.
TEST_F(SystemdInstall, AnOnDemandServiceIsNeitherEnabledNorStarted) {
  ServiceDefinition definition = clientDefinition(data_);
  definition.unixUser = "";
  definition.writableDirectory.clear();
  // The account and the directory are cleared above so that this flag is tested without needing
  // root.
  definition.onDemand = true;
  ASSERT_TRUE(createSystemdService(definition, "/usr/local/bin/mossgate-client", setup_).ok());
  EXPECT_TRUE(fs::exists(units_ / "MossgateClient.service"));
  // The reload is still needed, or a later start by hand would not find the new unit.
  EXPECT_EQ(calls(), "systemctl daemon-reload\n");
}

TEST_F(SystemdInstall, AFailedStartUndoesEverything) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing the data directory to the account needs root";
  struct stat before = ownerOf(data_);
  failOn("start");
  core::Status st =
      createSystemdService(clientDefinition(data_), "/usr/local/bin/mossgate-client", setup_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "systemctl start MossgateClient.service: exit status 1");
  EXPECT_FALSE(fs::exists(units_ / "MossgateClient.service"));
  EXPECT_EQ(calls(),
            "systemctl daemon-reload\nsystemctl enable MossgateClient.service\n"
            "systemctl start MossgateClient.service\nsystemctl disable MossgateClient.service\n"
            "systemctl daemon-reload\n");
  EXPECT_EQ(ownerOf(data_).st_uid, before.st_uid);
  EXPECT_EQ(ownerOf(data_ / "device.json").st_uid, before.st_uid);
}

TEST_F(SystemdInstall, AnAccountThatCannotBeMadeStopsTheInstallation) {
  ServiceDefinition definition = clientDefinition(data_);
  // An account the system does not know is what makes the installation call useradd at all.
  definition.unixUser = "mossgate-absent-account";
  // The stub looks for "fail-" followed by its first argument, here the file fail---system.
  failOn("--system");  // useradd's first word
  core::Status st = createSystemdService(definition, "/usr/local/bin/mossgate-client", setup_);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("useradd --system"));
  EXPECT_FALSE(fs::exists(units_ / "MossgateClient.service"));
  // The account is made before anything touches systemd, so a failure at this point leaves no unit
  // to undo. It also comes before the handover of the data, which is why this test needs no root.
  EXPECT_THAT(calls(), ::testing::Not(HasSubstr("systemctl")));
}

TEST_F(SystemdInstall, AStopThatFailsLeavesTheServiceInstalled) {
  fs::path unit = units_ / "MossgateClient.service";
  // The presence of the file is enough for the service to count as installed; removal does not
  // need a complete unit.
  writeText(unit, "[Unit]\n");
  failOn("stop");
  core::Status st = removeSystemdService("MossgateClient", setup_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "systemctl stop MossgateClient.service: exit status 1");
  // Removal gives up at the first failed step, so the unit is still there for another try.
  EXPECT_TRUE(fs::exists(unit));
}

// The SSH approval service as the Debian package ships it: installing enables and starts
// the package's unit instead of writing a copy over it, and removing disables it.
ServiceDefinition approvalDefinition(const fs::path& data) {
  // No account and no directory to hand over, so the tests that use this run without root.
  ServiceDefinition definition = clientDefinition(data);
  definition.name = "MossgateSSHApproval";
  definition.unixUser = "";
  definition.writableDirectory.clear();
  return definition;
}

TEST_F(SystemdInstall, ThePackagesOwnUnitIsEnabledNotCopied) {
  ServiceDefinition definition = approvalDefinition(data_);
  fs::path shipped = packaged_ / "MossgateSSHApproval.service";
  writeText(shipped, systemdUnit(definition, "/usr/lib/mossgate/mossgate-client"));
  failOn("is-enabled");  // shipped disabled
  ASSERT_TRUE(createSystemdService(definition, "/usr/lib/mossgate/mossgate-client", setup_).ok());
  EXPECT_FALSE(fs::exists(units_ / "MossgateSSHApproval.service"));
  EXPECT_EQ(calls(),
            "systemctl is-enabled --quiet MossgateSSHApproval.service\n"
            "systemctl enable MossgateSSHApproval.service\n"
            "systemctl start MossgateSSHApproval.service\n");

  fs::remove(tools_.path() / "fail-is-enabled");  // now enabled
  writeText(tools_.path() / "calls", "");
  core::Status again = createSystemdService(definition, "/usr/lib/mossgate/mossgate-client", setup_);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().message(), HasSubstr("already installed"));
  EXPECT_EQ(calls(), "systemctl is-enabled --quiet MossgateSSHApproval.service\n");

  writeText(tools_.path() / "calls", "");
  ASSERT_TRUE(removeSystemdService("MossgateSSHApproval", setup_).ok());
  EXPECT_TRUE(fs::exists(shipped)) << "the package's file is the package's to remove";
  EXPECT_EQ(calls(),
            "systemctl is-enabled --quiet MossgateSSHApproval.service\n"
            "systemctl stop MossgateSSHApproval.service\n"
            "systemctl disable MossgateSSHApproval.service\n");

  // Disabled, it counts as not installed.
  failOn("is-enabled");
  writeText(tools_.path() / "calls", "");
  EXPECT_TRUE(removeSystemdService("MossgateSSHApproval", setup_).ok());
  EXPECT_EQ(calls(), "systemctl is-enabled --quiet MossgateSSHApproval.service\n");
}

// A shipped unit that says something else (other options, another executable) is not the
// one asked for: the installation writes its own, as without a package.
TEST_F(SystemdInstall, AShippedUnitThatDiffersIsNotTaken) {
  ServiceDefinition definition = approvalDefinition(data_);
  writeText(packaged_ / "MossgateSSHApproval.service",
            systemdUnit(definition, "/usr/lib/mossgate/mossgate-client"));
  ASSERT_TRUE(createSystemdService(definition, "/usr/local/bin/mossgate-client", setup_).ok());
  EXPECT_EQ(contentOf(units_ / "MossgateSSHApproval.service"),
            systemdUnit(definition, "/usr/local/bin/mossgate-client"));
  EXPECT_EQ(calls(),
            "systemctl daemon-reload\nsystemctl enable MossgateSSHApproval.service\n"
            "systemctl start MossgateSSHApproval.service\n");
}

}  // namespace
}  // namespace mossgate::platform
