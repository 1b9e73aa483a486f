// The frpc configuration: checks of what the server sent and the exact rendered bytes.
#include "client/tunnel/tunnel_config.h"

#include <gtest/gtest.h>

#include <toml++/toml.h>

#include <fstream>
#include <functional>

#include "fixtures/program_run.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_certs.h"

namespace mossgate::client {
namespace {

const std::string kMappingID = "65f0c0ffee0000000000abcd";
const std::string kFrpToken(32, 'f');

core::Mapping mapping(std::string target, std::int64_t local = 3389, std::int64_t remote = 40001,
                      std::string id = kMappingID, bool enabled = true) {
  core::Mapping m;
  m.id = std::move(id);
  m.name = "ignored name";
  m.target = std::move(target);
  m.local = local;
  m.remote = remote;
  m.enabled = enabled;
  m.version = 9;
  m.kind = "web";
  m.domain = "ignored.example";
  return m;
}

core::Snapshot snapshot(std::vector<core::Mapping> mappings, std::string host = "frp.example.com") {
  core::Snapshot s;
  s.revision = 4;
  s.alias = "ignored alias";
  s.host = std::move(host);
  s.port = 7000;
  s.token = kFrpToken;
  s.ca = "unused";
  s.mappings = std::move(mappings);
  return s;
}

struct MappingCheckCase {
  std::string target;
  std::int64_t local;
  std::int64_t remote;
  std::string id;
  bool accepted;
};

TEST(TunnelConfig, MappingChecks) {
  const std::vector<MappingCheckCase> cases = {
      {"127.0.0.2", 1, 65535, kMappingID, true},
      {"::1", 22, 40001, kMappingID, true},
      {"10.1.2.3", 22, 40001, kMappingID, true},
      {"172.31.255.255", 22, 40001, kMappingID, true},
      {"192.168.1.20", 22, 40001, kMappingID, true},
      {"fd12::5", 22, 40001, kMappingID, true},
      {"::ffff:10.0.0.5", 22, 40001, kMappingID, true},
      {"8.8.8.8", 22, 40001, kMappingID, false},
      {"172.32.0.1", 22, 40001, kMappingID, false},
      {"169.254.1.1", 22, 40001, kMappingID, false},
      {"100.64.0.1", 22, 40001, kMappingID, false},
      {"fe80::1", 22, 40001, kMappingID, false},
      {"fd12::5%eth0", 22, 40001, kMappingID, false},
      {"localhost", 22, 40001, kMappingID, false},
      {"10.0.0.1", 0, 40001, kMappingID, false},
      {"10.0.0.1", 65536, 40001, kMappingID, false},
      {"10.0.0.1", 22, 0, kMappingID, false},
      {"10.0.0.1", 22, 65536, kMappingID, false},
      {"10.0.0.1", 22, 40001, kMappingID.substr(1), false},
      {"10.0.0.1", 22, 40001, kMappingID + "x", false},
      {"10.0.0.1", 22, 40001, std::string(24, '\xff'), true},  // characters are not examined
  };
  for (const auto& c : cases) {
    auto st = checkMappings(snapshot({mapping(c.target, c.local, c.remote, c.id)}));
    EXPECT_EQ(st.ok(), c.accepted) << c.target << " " << c.local << " " << c.remote;
    if (!st.ok()) {
      EXPECT_EQ(st.error().message(), kInvalidMapping);
    }
  }
  // A disabled mapping with bad data is neither checked nor in the way of the others.
  EXPECT_TRUE(
      checkMappings(snapshot({mapping("8.8.8.8", 0, 0, "short", false), mapping("10.0.0.1")})).ok());
}

TEST(TunnelConfig, EndpointChecks) {
  struct Case {
    std::int64_t port;
    std::string host;
    std::size_t tokenBytes;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {7000, "frp.example.com", 32, true},
      {7000, "fd00::1", 64, true},
      {7001, "frp.example.com", 32, false},
      {0, "frp.example.com", 32, false},
      {7000, "", 32, false},
      {7000, "frp.example.com", 31, false},
  };
  for (const auto& c : cases) {
    core::Snapshot s = snapshot({}, c.host);
    s.port = c.port;
    s.token = std::string(c.tokenBytes, 't');
    auto st = checkEndpoint(s);
    EXPECT_EQ(st.ok(), c.accepted) << c.port << " " << c.host << " " << c.tokenBytes;
    if (!st.ok()) {
      EXPECT_EQ(st.error().message(), kInvalidEndpoint);
    }
  }
}

TEST(TunnelConfig, CertificateAuthorityCheck) {
  testing::TempDir dir;
  auto certs = testing::makeTestCertificates(dir.path());
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  const std::string& ca = certs->caPem;
  std::string withHeaders = ca;
  withHeaders.insert(withHeaders.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"one certificate", ca, true},
      {"after another block", certs->serverKeyPem + ca, true},
      {"without final line feed", ca.substr(0, ca.size() - 1), true},
      {"empty", "", false},
      {"key only", certs->serverKeyPem, false},
      {"header lines", withHeaders, false},
      {"not X.509", "-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n", false},
  };
  for (const auto& c : cases) {
    core::Snapshot s = snapshot({});
    s.ca = c.text;
    auto st = checkCertificateAuthority(s);
    EXPECT_EQ(st.ok(), c.accepted) << c.name;
    if (!st.ok()) {
      EXPECT_EQ(st.error().message(), kInvalidCA);
    }
  }
}

TEST(TunnelConfig, AdminPort) {
  EXPECT_EQ(adminPort("127.0.0.1:41234"), 41234);
  EXPECT_EQ(adminPort("41234"), 41234);
  EXPECT_EQ(adminPort(""), 0);
  EXPECT_EQ(adminPort("127.0.0.1:x"), 0);
  EXPECT_EQ(adminPort("[::1]:80"), 0);
}

struct LoginChangeCase {
  const char* name;
  std::function<void(core::Snapshot&, core::Credentials&, std::string& admin, std::string& password)>
      change;
  bool needsNewFrpc;
};

// frpc takes over only the proxies on a reload: a change of anything else must show in
// loginSettings, and a change of the proxies alone must not.
TEST(TunnelConfig, LoginSettingsChangeWithEverythingButTheProxies) {
  const std::vector<LoginChangeCase> cases = {
      {"frp token", [](auto& s, auto&, auto&, auto&) { s.token += "2"; }, true},
      {"host", [](auto& s, auto&, auto&, auto&) { s.host = "fd00::2"; }, true},
      {"port", [](auto& s, auto&, auto&, auto&) { s.port = 7001; }, true},
      {"CA with one more line feed", [](auto& s, auto&, auto&, auto&) { s.ca += "\n"; }, true},
      {"device ID", [](auto&, auto& c, auto&, auto&) { c.id[0] = 'x'; }, true},
      {"device token", [](auto&, auto& c, auto&, auto&) { c.token[0] = 'x'; }, true},
      {"admin port", [](auto&, auto&, auto& a, auto&) { a = "127.0.0.1:41235"; }, true},
      {"admin password", [](auto&, auto&, auto&, auto& p) { p[0] = 'b'; }, true},
      {"nothing", [](auto&, auto&, auto&, auto&) {}, false},
      {"a mapping's ports, target and revision",
       [](auto& s, auto&, auto&, auto&) {
         s.mappings[0].remote = 40009;
         s.mappings[0].local = 22;
         s.mappings[0].target = "10.9.9.9";
         s.mappings[0].version = 10;
       },
       false},
      {"mappings added and removed",
       [](auto& s, auto&, auto&, auto&) {
         s.mappings = {mapping("10.0.0.1", 1, 2, "abcdefabcdefabcdefabcdef")};
       },
       false},
      {"revision and alias",
       [](auto& s, auto&, auto&, auto&) {
         s.revision = 99;
         s.alias = "x";
       },
       false},
  };
  const core::Snapshot base = snapshot({mapping("10.0.0.5")}, "fd00::1");
  const core::Credentials baseCreds{"0123456789abcdef01234567", std::string(64, 'k')};
  const std::string before =
      loginSettings({base, baseCreds, "/var/lib/mg", "127.0.0.1:41234", std::string(48, 'a')});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Snapshot s = base;
    core::Credentials creds = baseCreds;
    std::string admin = "127.0.0.1:41234", password(48, 'a');
    c.change(s, creds, admin, password);
    std::string after = loginSettings({s, creds, "/var/lib/mg", admin, password});
    EXPECT_EQ(after != before, c.needsNewFrpc);
  }
  // The common section of the file, then the CA text; no proxy block.
  EXPECT_EQ(before.find("[[proxies]]"), std::string::npos);
  EXPECT_TRUE(before.ends_with("\nunused")) << before;
}

const std::string kCommon =
    "serverAddr = \"fd00::1\"\n"
    "serverPort = 7000\n"
    "user = \"0123456789abcdef01234567\"\n"
    "loginFailExit = false\n"
    "auth.method = \"token\"\n"
    "auth.token = \"ffffffffffffffffffffffffffffffff\"\n"
    "metadatas.device_key = \"" +
    std::string(64, 'k') +
    "\"\n"
    "transport.tls.enable = true\n"
    "transport.tls.trustedCaFile = \"/var/lib/mg/ca.crt\"\n"
    "transport.tls.serverName = \"fd00::1\"\n"
    "webServer.addr = \"127.0.0.1\"\n"
    "webServer.port = 41234\n"
    "webServer.user = \"agent\"\n"
    "webServer.password = \"" +
    std::string(48, 'a') +
    "\"\n"
    "log.to = \"/var/lib/mg/frpc.log\"\n"
    "log.level = \"info\"\n"
    "log.maxDays = 3\n"
    "log.disablePrintColor = true\n"
    "transport.heartbeatInterval = 5\n"
    "transport.heartbeatTimeout = 12\n";

std::string render(const core::Snapshot& s) {
  core::Credentials creds{"0123456789abcdef01234567", std::string(64, 'k')};
  return renderConfig({s, creds, "/var/lib/mg", "127.0.0.1:41234", std::string(48, 'a')});
}

TEST(TunnelConfig, RendersExactBytes) {
  core::Mapping first = mapping("::ffff:10.0.0.5", 1, 65535);
  first.version = 0;
  core::Mapping disabled = mapping("8.8.8.8", 0, 0, "x", false);
  core::Mapping second = mapping("192.168.1.20", 3389, 40002, "abcdefabcdefabcdefabcdef");
  second.version = 18446744073709551615ull;

  EXPECT_EQ(render(snapshot({first, disabled, second}, "fd00::1")),
            kCommon +
                "\n[[proxies]]\n"
                "name = \"65f0c0ffee0000000000abcd\"\n"
                "type = \"tcp\"\n"
                "localIP = \"::ffff:10.0.0.5\"\n"
                "localPort = 1\n"
                "remotePort = 65535\n"
                "metadatas.revision = \"0\"\n"
                "\n[[proxies]]\n"
                "name = \"abcdefabcdefabcdefabcdef\"\n"
                "type = \"tcp\"\n"
                "localIP = \"192.168.1.20\"\n"
                "localPort = 3389\n"
                "remotePort = 40002\n"
                "metadatas.revision = \"18446744073709551615\"\n");

  // Only disabled mappings: the 20 common lines alone.
  std::string alone = render(snapshot({disabled}, "fd00::1"));
  EXPECT_EQ(alone, kCommon);
  EXPECT_EQ(std::count(alone.begin(), alone.end(), '\n'), 20);
}

TEST(TunnelConfig, RenderedFileIsTomlThatReadsBackTheValues) {
  core::Snapshot s =
      snapshot({mapping("10.0.0.5"), mapping("::1", 22, 40002, "abcdefabcdefabcdefabcdef")},
               "host \"with\" \\odd\\ chars");
  std::string text = render(s);
  toml::table t;
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    FAIL() << e.description();
  }
  EXPECT_EQ(t["serverAddr"].value<std::string>(), s.host);
  EXPECT_EQ(t["webServer"]["port"].value<int64_t>(), 41234);
  EXPECT_EQ(t["transport"]["tls"]["trustedCaFile"].value<std::string>(), "/var/lib/mg/ca.crt");
  auto* proxies = t["proxies"].as_array();
  ASSERT_NE(proxies, nullptr);
  ASSERT_EQ(proxies->size(), 2u);
  EXPECT_EQ((*proxies)[1].as_table()->at("localIP").value<std::string>(), "::1");
  EXPECT_EQ((*proxies)[1].as_table()->at("metadatas").as_table()->at("revision").value<std::string>(),
            "9");
}

TEST(TunnelConfig, RenderedFileReadsWithPythonTomllib) {
  testing::TempDir dir;
  core::Snapshot s = snapshot({mapping("fd12::5")}, "设备.example \\ \"q\"\t");
  std::ofstream(dir.path() / "frpc.toml", std::ios::binary) << render(s);
  const std::string script =
      "import sys, tomllib\n"
      "t = tomllib.load(open(sys.argv[1], 'rb'))\n"
      "p = t['proxies'][0]\n"
      "sys.stdout.write('|'.join([t['serverAddr'], str(t['webServer']['port']), p['localIP'],\n"
      "  str(p['remotePort']), p['metadatas']['revision']]))\n";
  testing::ProgramRun r =
      testing::runProgram("/usr/bin/python3", {"-c", script, (dir.path() / "frpc.toml").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, s.host + "|41234|fd12::5|40001|9");
}

struct TunnelProxyCase {
  const char* label;
  std::optional<std::string> httpsProxy, httpsProxyLower, noProxy, httpProxyLower;
  std::string host;
  const char* url;  // nullptr: the apply fails on the proxy address
};

TEST(TunnelConfig, TunnelProxyIsDecidedAsForTheManagementRequests) {
  const std::vector<TunnelProxyCase> cases = {
      {"proxy applies",
       "http://proxy.corp:3128",
       {},
       {},
       {},
       "frp.example.com",
       "http://proxy.corp:3128"},
      {"lower-case name", {}, "proxy.corp:3128", {}, {}, "frp.example.com", "http://proxy.corp:3128"},
      {"upper case wins",
       "http://upper:1",
       "http://lower:2",
       {},
       {},
       "frp.example.com",
       "http://upper:1"},
      {"NO_PROXY names the host",
       "http://proxy.corp:3128",
       {},
       "example.com",
       {},
       "frp.example.com",
       ""},
      {"NO_PROXY names its port",
       "http://proxy.corp:3128",
       {},
       "frp.example.com:7000",
       {},
       "frp.example.com",
       ""},
      {"NO_PROXY names another port",
       "http://proxy.corp:3128",
       {},
       "frp.example.com:443",
       {},
       "frp.example.com",
       "http://proxy.corp:3128"},
      {"NO_PROXY range", "http://proxy.corp:3128", {}, "10.0.0.0/8", {}, "10.20.0.2", ""},
      {"loopback tunnel host", "http://proxy.corp:3128", {}, {}, {}, "127.0.0.1", ""},
      {"loopback IPv6 tunnel host", "http://proxy.corp:3128", {}, {}, {}, "::1", ""},
      {"credentials with reserved characters",
       "http://dom%5Cme:p%40ss%3Aw%2Frd%25@proxy.corp:3128",
       {},
       {},
       {},
       "frp.example.com",
       "http://dom%5Cme:p%40ss%3Aw%2Frd%25@proxy.corp:3128"},
      {"no proxy at all", {}, {}, {}, {}, "frp.example.com", ""},
      // A variable the management requests ignore does not lead frpc anywhere either.
      {"only http_proxy", {}, {}, {}, "http://proxy.corp:3128", "frp.example.com", ""},
      {"no http proxy", "socks5://proxy.corp:1080", {}, {}, {}, "frp.example.com", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ScopedEnv upper("HTTPS_PROXY", c.httpsProxy), lower("https_proxy", c.httpsProxyLower),
        noProxy("NO_PROXY", c.noProxy), noProxyLower("no_proxy", std::nullopt),
        httpProxy("http_proxy", c.httpProxyLower), httpProxyUpper("HTTP_PROXY", std::nullopt);
    auto url = tunnelProxyURL(snapshot({}, c.host));
    if (c.url == nullptr) {
      ASSERT_FALSE(url.ok()) << *url;
      EXPECT_EQ(url.error().message().find("proxy.corp"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(*url, c.url);
  }
}

const std::string kProxyURL = "http://dom%5Cme:p%40ss%3A%22w%2Frd%25@[fd00::3]:3128";

std::string renderWithProxy(const core::Snapshot& s) {
  core::Credentials creds{"0123456789abcdef01234567", std::string(64, 'k')};
  return renderConfig({s, creds, "/var/lib/mg", "127.0.0.1:41234", std::string(48, 'a'), kProxyURL});
}

TEST(TunnelConfig, ProxyURLIsOneLineThatTomlReadersReadBack) {
  core::Snapshot s = snapshot({}, "fd00::1");
  std::string expected = kCommon;
  const std::string before = "transport.tls.enable = true\n";
  expected.insert(expected.find(before), "transport.proxyURL = \"" + kProxyURL + "\"\n");
  std::string text = renderWithProxy(s);
  EXPECT_EQ(text, expected);

  toml::table t;
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    FAIL() << e.description();
  }
  EXPECT_EQ(t["transport"]["proxyURL"].value<std::string>(), kProxyURL);
  EXPECT_EQ(t["transport"]["tls"]["enable"].value<bool>(), true);

  testing::TempDir dir;
  std::ofstream(dir.path() / "frpc.toml", std::ios::binary) << text;
  const std::string script =
      "import sys, tomllib\n"
      "t = tomllib.load(open(sys.argv[1], 'rb'))\n"
      "sys.stdout.write(t['transport']['proxyURL'])\n";
  testing::ProgramRun r =
      testing::runProgram("/usr/bin/python3", {"-c", script, (dir.path() / "frpc.toml").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kProxyURL);
}

}  // namespace
}  // namespace mossgate::client
