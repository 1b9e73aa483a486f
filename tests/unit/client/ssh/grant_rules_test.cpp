#include "client/ssh/grant_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "core/base64.h"
#include "fixtures/file_text.h"
#include "fixtures/program_run.h"
#include "fixtures/ssh_key_text.h"
#include "fixtures/temp_dir.h"

namespace mossgate::client {
namespace {

using testing::TempDir;

const std::string kDevice = "0123456789abcdef01234567";
const std::string kAccess = "89abcdef0123456789abcdef";

TEST(ValidHex, TakesExactlyLowerCaseDigitsOfTheLength) {
  EXPECT_TRUE(validHex(kAccess, 12));
  EXPECT_TRUE(validHex(std::string(64, 'f'), 32));
  for (std::string text : {std::string("89ABCDEF0123456789abcdef"), kAccess.substr(0, 22),
                           kAccess + "01", kAccess.substr(0, 23) + "g", std::string()}) {
    EXPECT_FALSE(validHex(text, 12)) << text;
  }
}

// What ssh-keygen makes: an Ed25519 key pair in `dir`, its public line and the SHA256
// fingerprint it prints for it.
struct MadeKey {
  std::string line;
  std::string fingerprint;
};

MadeKey makeKey(const std::filesystem::path& dir, const std::string& type) {
  auto key = dir / type;
  testing::ProgramRun made = testing::runProgram(
      "/usr/bin/ssh-keygen", {"-q", "-t", type, "-N", "", "-C", "ops@desk", "-f", key.string()});
  EXPECT_EQ(made.exitCode, 0) << made.err;
  testing::ProgramRun listed =
      testing::runProgram("/usr/bin/ssh-keygen", {"-l", "-E", "sha256", "-f", key.string() + ".pub"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  std::istringstream fields(listed.out);  // "256 SHA256:... ops@desk (ED25519)"
  std::string bits, fingerprint;
  fields >> bits >> fingerprint;
  return {testing::contentOf(key.string() + ".pub"), fingerprint};
}

TEST(ValidHostFingerprint, TakesSshKeygensSha256FormOnly) {
  TempDir dir;
  MadeKey made = makeKey(dir.path(), "ed25519");
  ASSERT_EQ(made.fingerprint.size(), 50u) << made.fingerprint;
  EXPECT_TRUE(validHostFingerprint(made.fingerprint));
  const std::string refused[] = {
      made.fingerprint + "=",
      "MD5:" + std::string("16:27:ac:a5:76:28:2d:36:63:1b:56:4d:eb:df:a6:48"),
      made.fingerprint.substr(0, 49),
      "SHA256:" + core::encodeBase64(std::string(33, 'x')).substr(0, 44),
      "sha256:" + made.fingerprint.substr(7),
      "SHA256:",
  };
  for (const std::string& text : refused) EXPECT_FALSE(validHostFingerprint(text)) << text;
}

core::SSHAccess grantEndingIn(const core::Time& now, std::int64_t nanos) {
  core::SSHAccess grant;
  grant.id = kAccess;
  grant.device = kDevice;
  grant.username = "frpjit-" + kAccess.substr(0, 12);
  grant.approval = "console";
  grant.state = "approved";
  std::int64_t total = now.nanoseconds() + nanos;
  grant.endsAt = core::Time::fromUnix(now.unixSeconds() + total / 1'000'000'000,
                                      static_cast<std::int32_t>(total % 1'000'000'000));
  return grant;
}

TEST(ValidConsoleSSHGrant, AppliesEveryRule) {
  TempDir dir;
  std::string key = makeKey(dir.path(), "ed25519").line;
  std::string canonical = key.substr(0, key.find(' ', 12));  // "ssh-ed25519 <base64>"
  std::string rsa = makeKey(dir.path(), "rsa").line;
  rsa = rsa.substr(0, rsa.find(' ', 8));
  const core::Time now = core::Time::fromUnix(1'800'000'000, 250'000'000);
  constexpr std::int64_t kMinute = 60'000'000'000;

  struct Case {
    const char* what;
    std::function<void(core::SSHAccess&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"as sent", [](core::SSHAccess&) {}, true},
      {"ends exactly a minute from now", [&](auto& g) { g.endsAt = grantEndingIn(now, kMinute).endsAt; },
       true},
      {"ends a nanosecond later", [&](auto& g) { g.endsAt = grantEndingIn(now, kMinute + 1).endsAt; },
       false},
      {"ends now", [&](auto& g) { g.endsAt = now; }, false},
      {"ended", [&](auto& g) { g.endsAt = grantEndingIn(now, -1).endsAt; }, false},
      {"approval local", [](auto& g) { g.approval = "local"; }, false},
      {"state starting", [](auto& g) { g.state = "starting"; }, false},
      {"another device", [](auto& g) { g.device = "ffffffffffffffffffffffff"; }, false},
      {"upper-case id",
       [](auto& g) {
         g.id = "89ABCDEF0123456789abcdef";
         g.username = "frpjit-89ABCDEF0123";
       },
       false},
      {"account of 11 id characters", [](auto& g) { g.username = "frpjit-" + kAccess.substr(0, 11); },
       false},
      {"account of 13 id characters", [](auto& g) { g.username = "frpjit-" + kAccess.substr(0, 13); },
       false},
      {"key with comment", [&](auto& g) { g.operatorKey = canonical + " ops@desk"; }, false},
      {"key with two spaces", [&](auto& g) { g.operatorKey = "ssh-ed25519  " + canonical.substr(12); },
       false},
      {"key with line end", [&](auto& g) { g.operatorKey = canonical + "\n"; }, false},
      {"RSA key", [&](auto& g) { g.operatorKey = rsa; }, false},
      {"no key", [](auto& g) { g.operatorKey.clear(); }, false},
  };
  for (const Case& c : cases) {
    core::SSHAccess grant = grantEndingIn(now, 30'000'000'000);
    grant.operatorKey = canonical;
    c.change(grant);
    EXPECT_EQ(validConsoleSSHGrant(kDevice, now, grant), c.valid) << c.what;
  }
}

TEST(ValidApproveReply, PublishesOnlyTheLocalSshPortOfThisAccess) {
  struct Case {
    const char* what;
    std::function<void(core::ApproveReply&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"as sent", [](auto&) {}, true},
      {"remote port 7700", [](auto& r) { r.tunnel.mappings[0].remote = 7700; }, true},
      {"remote port 7999", [](auto& r) { r.tunnel.mappings[0].remote = 7999; }, true},
      {"remote port 7699", [](auto& r) { r.tunnel.mappings[0].remote = 7699; }, false},
      {"remote port 8000", [](auto& r) { r.tunnel.mappings[0].remote = 8000; }, false},
      {"two mappings", [](auto& r) { r.tunnel.mappings.push_back(r.tunnel.mappings[0]); }, false},
      {"no mapping", [](auto& r) { r.tunnel.mappings.clear(); }, false},
      {"local port 22", [](auto& r) { r.tunnel.mappings[0].local = 22; }, false},
      {"version 2", [](auto& r) { r.tunnel.mappings[0].version = 2; }, false},
      {"target localhost", [](auto& r) { r.tunnel.mappings[0].target = "localhost"; }, false},
      {"another host", [](auto& r) { r.tunnel.host = "frp.example.net"; }, false},
      {"disabled", [](auto& r) { r.tunnel.mappings[0].enabled = false; }, false},
      {"mapping of another access", [](auto& r) { r.tunnel.mappings[0].id = kDevice; }, false},
      {"mapping of another device", [](auto& r) { r.tunnel.mappings[0].device = kAccess; }, false},
      {"access ready", [](auto& r) { r.access.state = "ready"; }, false},
      {"access of another id", [](auto& r) { r.access.id = kDevice; }, false},
      {"access of another device", [](auto& r) { r.access.device = kAccess; }, false},
  };
  for (const Case& c : cases) {
    core::ApproveReply reply;
    reply.access.id = kAccess;
    reply.access.device = kDevice;
    reply.access.state = "starting";
    reply.tunnel.host = "manage.example";
    core::Mapping mapping;
    mapping.id = kAccess;
    mapping.device = kDevice;
    mapping.enabled = true;
    mapping.version = 1;
    mapping.target = "127.0.0.1";
    mapping.local = 2222;
    mapping.remote = 7800;
    reply.tunnel.mappings = {mapping};
    c.change(reply);
    EXPECT_EQ(validApproveReply(reply, kAccess, kDevice, "manage.example"), c.valid) << c.what;
  }
}

TEST(EndpointHost, IsTheHostOfAnHttpsURL) {
  EXPECT_EQ(endpointHost("https://manage.example"), "manage.example");
  EXPECT_EQ(endpointHost("https://manage.example:8443/api/"), "manage.example");
  EXPECT_EQ(endpointHost("https://127.0.0.1:17443"), "127.0.0.1");
  EXPECT_EQ(endpointHost("http://manage.example"), "");
  EXPECT_EQ(endpointHost("manage.example"), "");
}

}  // namespace
}  // namespace mossgate::client
