// enroll and set-alias, run as the real executable against the mock management server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "client/api/enroll.h"
#include "fixtures/agent_test_bed.h"
#include "fixtures/file_text.h"
#include "fixtures/management_script.h"
#include "fixtures/mock_server.h"
#include "fixtures/program_run.h"
#include "platform/state_directory.h"
#include "platform/system_info.h"

namespace mossgate::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kCredentialsAnswer =
    R"({"id":")" + kTestDeviceID + R"(","token":")" + kTestDeviceToken + R"("})";

class EnrollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Queued answers only; no device.json until a test writes or enrolls one.
    auto bed = AgentTestBed::start({.scripted = false, .enrolled = false});
    ASSERT_TRUE(bed.ok()) << bed.error().message();
    bed_ = std::move(*bed);
    server_ = &bed_->server();
  }

  ProgramRun client(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.end(), {"-data", bed_->dataText(), "-server", server_->url() + "/"});
    return runProgram(MOSSGATE_CLIENT_EXE, args, input, bed_->environment());
  }

  fs::path deviceFile() const { return bed_->deviceFile(); }

  std::unique_ptr<AgentTestBed> bed_;
  MockServer* server_ = nullptr;
};

TEST_F(EnrollTest, SendsTheCodeAndWritesDeviceFileExactly) {
  server_->enqueue("/api/device/enroll", MockResponse::json(200, kCredentialsAnswer));
  ProgramRun r = client({"enroll", "-alias", "  lab pc <3>  "}, "  ABC-123 \r\nignored\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");  // one-shot subcommands end silently on success
  EXPECT_EQ(r.out, "");

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  auto host = platform::hostName();
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/device/enroll");
  EXPECT_EQ(requests[0].body,
            R"({"alias":"lab pc \u003c3\u003e","code":"ABC-123","name":")" + *host + R"("})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].header("X-Device-ID").has_value());
  EXPECT_FALSE(requests[0].header("Authorization").has_value());

  EXPECT_EQ(contentOf(deviceFile()), testDeviceFile());
  EXPECT_EQ(fs::status(deviceFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(EnrollTest, EmptyInputSendsEmptyCodeAndEnrollAgainReplacesTheFile) {
  std::ofstream(deviceFile()) << R"({"id":"old","token":"old","extra":true})";
  server_->enqueue("/api/device/enroll", MockResponse::json(200, kCredentialsAnswer));
  ProgramRun r = client({"enroll"}, "");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].body, ::testing::StartsWith(R"({"alias":"","code":"","name":)"));
  EXPECT_EQ(contentOf(deviceFile()), testDeviceFile());
}

struct RefusedCase {
  const char* name;
  MockResponse answer;
  std::string logged;
};

TEST_F(EnrollTest, FailuresKeepTheWorkingDeviceFile) {
  const std::vector<RefusedCase> cases = {
      // Answers without usable credentials must not replace working ones.
      {"204", MockResponse{.status = 204}, "设备凭据不可用，请重新安装并绑定"},
      {"empty object", MockResponse::json(200, "{}"), "设备凭据不可用，请重新安装并绑定"},
      {"null", MockResponse::json(200, "null"), "设备凭据不可用，请重新安装并绑定"},
      {"short token", MockResponse::json(200, R"({"id":")" + kTestDeviceID + R"(","token":"x"})"),
       "设备凭据不可用，请重新安装并绑定"},
      {"server error text", MockResponse::json(400, R"({"Error":"enrollment code expired"})"),
       "enrollment code expired"},
      // A line feed in the server's text cannot start a forged line of the log.
      {"server error text with control characters",
       MockResponse::json(400, R"({"error":"code expired\n2027/01/03 12:00:00 enrolled\r\u001b[1A"})"),
       "code expired\\n2027/01/03 12:00:00 enrolled\\r\\x1b[1A"},
      {"401 during enroll is no disable", MockResponse::json(401, "{}"), "请求失败，HTTP 401"},
      {"redirect", MockResponse{.status = 302, .headers = {{"Location", "/x"}}},
       "服务端响应异常，HTTP 302"},
  };
  const std::string working = testDeviceFile();
  for (const auto& c : cases) {
    std::ofstream(deviceFile(), std::ios::binary | std::ios::trunc) << working;
    server_->enqueue("/api/device/enroll", c.answer);
    ProgramRun r = client({"enroll"}, "CODE\n");
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_THAT(r.err, EndsWith(" " + c.logged + "\n")) << c.name;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_EQ(contentOf(deviceFile()), working) << c.name;
  }
  for (const auto& entry : fs::directory_iterator(bed_->data())) {
    EXPECT_EQ(entry.path().filename(), "device.json");
  }
}

// A one-time code works once: a state directory that cannot take device.json fails
// enroll before the code is sent, with an error that names the directory (not the
// temporary file the check tried) and leaves nothing behind.
TEST_F(EnrollTest, AStateDirectoryThatCannotKeepTheFileCostsNoCode) {
  const fs::path file = bed_->data() / "a file";
  const fs::path readOnly = bed_->data() / "read-only";
  std::ofstream(file) << "x";
  fs::create_directory(readOnly);
  // Root writes through permission bits: a read-only mount then; else the bits do.
  bool mounted =
      ::geteuid() == 0 && ::mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
  if (!mounted) fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    fs::path dir;
    std::string what;
  };
  const std::vector<Case> cases = {
      {bed_->data() / "absent", std::string(platform::kStateDirectoryMissing)},
      {bed_->data() / "absent" / "deeper", std::string(platform::kStateDirectoryMissing)},
      {file, std::string(platform::kStateDirectoryNotDirectory)},
      {readOnly, std::string(platform::kStateDirectoryNotWritable)},
  };
  for (const Case& c : cases) {
    ProgramRun r =
        runProgram(MOSSGATE_CLIENT_EXE, {"enroll", "-data", c.dir.string(), "-server", server_->url()},
                   "CODE\n", bed_->environment());
    EXPECT_EQ(r.exitCode, 1) << c.dir;
    EXPECT_THAT(r.err, HasSubstr("state directory " + c.dir.string() + c.what)) << r.err;
    EXPECT_THAT(r.err, EndsWith(std::string(client::kCodeNotSent) + "\n"));
    EXPECT_THAT(r.err, Not(HasSubstr(".frp-")));
  }
  EXPECT_TRUE(server_->requests().empty()) << "the code was sent";
  if (mounted) ::umount2(readOnly.c_str(), MNT_DETACH);
  fs::permissions(readOnly, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(readOnly));
}

// Root enrolling for the service: the state directory belongs to the service's account,
// and so must device.json, or the service could not read it.
TEST_F(EnrollTest, RootEnrollingIntoAnotherAccountsDirectoryHandsItTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: hands the file to another account";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chown(bed_->data().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  server_->enqueue("/api/device/enroll", MockResponse::json(200, kCredentialsAnswer));
  ProgramRun r = client({"enroll"}, "ABC-123\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  struct stat info {};
  ASSERT_EQ(::stat(deviceFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, nobody->pw_uid);
  EXPECT_EQ(info.st_gid, nobody->pw_gid);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(contentOf(deviceFile()), testDeviceFile());
}

TEST_F(EnrollTest, SetAliasSendsTrimmedAliasWithTheDeviceHeaders) {
  std::ofstream(deviceFile(), std::ios::binary) << testDeviceFile();
  server_->enqueue("/api/device/alias", MockResponse::json(200, R"({"ok":true})"));
  server_->enqueue("/api/device/alias", MockResponse{.status = 204});
  server_->enqueue("/api/device/alias", MockResponse::json(200, ""));

  ProgramRun named = client({"set-alias", "-alias", " kiosk "});
  EXPECT_EQ(named.exitCode, 0) << named.err;
  EXPECT_EQ(named.err, "");
  ProgramRun empty = client({"set-alias"});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  ProgramRun emptyBody = client({"set-alias", "-alias", "x"});
  EXPECT_EQ(emptyBody.exitCode, 1);  // a 200 answer must hold a JSON object

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/device/alias");
  EXPECT_EQ(requests[0].body, R"({"alias":"kiosk"})");
  EXPECT_EQ(requests[0].header("X-Device-ID"), kTestDeviceID);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kTestDeviceToken);
  EXPECT_EQ(requests[1].body, R"({"alias":""})");
}

TEST_F(EnrollTest, SetAliasWithoutUsableCredentialsSendsNothing) {
  std::ofstream(deviceFile(), std::ios::binary) << R"({"id":"short","token":"short"})";
  ProgramRun r = client({"set-alias", "-alias", "x"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, EndsWith(" 设备凭据不可用，请重新安装并绑定\n"));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(EnrollTest, PlainHttpEndpointIsRefusedBeforeAnyTraffic) {
  ProgramRun r = runProgram(MOSSGATE_CLIENT_EXE,
                            {"enroll", "-data", bed_->data().string(), "-server",
                             "http://127.0.0.1:" + std::to_string(server_->port())},
                            "CODE\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, EndsWith(" management endpoint must use HTTPS\n"));
  EXPECT_EQ(server_->connectionsAccepted(), 0u);
}

}  // namespace
}  // namespace mossgate::testing
