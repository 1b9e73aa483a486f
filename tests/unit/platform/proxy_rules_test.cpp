#include "platform/proxy_rules.h"

#include <gtest/gtest.h>

namespace mossgate::platform {
namespace {

struct BypassCase {
  const char* host;
  int port;
  const char* noProxy;
  bool direct;
};

TEST(ProxyRules, DecidesWhichHostsGoDirect) {
  const std::vector<BypassCase> cases = {
      // Loopback and localhost never use a proxy, whatever NO_PROXY says.
      {"localhost", 443, "", true},
      {"LocalHost", 443, "", true},
      {"127.0.0.1", 443, "", true},
      {"127.200.3.4", 8443, "", true},
      {"[::1]", 443, "", true},
      {"::1", 443, "", true},
      {"::ffff:127.0.0.1", 443, "", true},
      {"manage.example.com", 443, "", false},
      {"10.1.2.3", 443, "", false},
      {"localhost.example.com", 443, "", false},
      // "*" alone matches everything; inside a name it is no wildcard.
      {"manage.example.com", 443, "*", true},
      {"manage.example.com", 443, " other.test , * ", true},
      {"manage.example.com", 443, "*example.com", false},
      // A plain name: the host itself and every name below it.
      {"example.com", 443, "example.com", true},
      {"manage.example.com", 443, "example.com", true},
      {"a.b.example.com", 443, "example.com", true},
      {"badexample.com", 443, "example.com", false},
      {"example.com.evil.test", 443, "example.com", false},
      {"MANAGE.Example.COM", 443, "example.com", true},
      {"manage.example.com", 443, "EXAMPLE.com", true},
      // A leading dot or "*." : only the names below.
      {"manage.example.com", 443, ".example.com", true},
      {"example.com", 443, ".example.com", false},
      {"manage.example.com", 443, "*.example.com", true},
      {"example.com", 443, "*.example.com", false},
      // Lists: blanks and empty entries are ignored.
      {"manage.example.com", 443, "a.test,, example.com ", true},
      {"manage.example.com", 443, " , ,", false},
      // Ports must match when given.
      {"manage.example.com", 443, "example.com:443", true},
      {"manage.example.com", 8443, "example.com:443", false},
      {"manage.example.com", 443, "example.com:notaport", false},
      // Addresses: equal addresses only, IPv6 with or without brackets.
      {"10.1.2.3", 443, "10.1.2.3", true},
      {"10.1.2.4", 443, "10.1.2.3", false},
      {"10.1.2.3", 443, "10.1.2.3:443", true},
      {"10.1.2.3", 444, "10.1.2.3:443", false},
      {"[2001:db8::1]", 443, "2001:db8::1", true},
      {"2001:db8::1", 443, "[2001:db8::1]", true},
      {"2001:db8::1", 443, "[2001:db8::1]:443", true},
      {"2001:db8::1", 80, "[2001:db8::1]:443", false},
      {"2001:db8::2", 443, "2001:db8::1", false},
      // CIDR ranges, also with a port.
      {"10.200.0.9", 443, "10.0.0.0/8", true},
      {"11.0.0.1", 443, "10.0.0.0/8", false},
      {"192.168.7.7", 443, "192.168.0.0/16:443", true},
      {"192.168.7.7", 80, "192.168.0.0/16:443", false},
      {"2001:db8:1::5", 443, "2001:db8::/32", true},
      {"2001:db9::5", 443, "2001:db8::/32", false},
      {"::ffff:10.9.9.9", 443, "10.0.0.0/8", true},
      // Names never match addresses and ranges never match names.
      {"10.0.0.1", 443, "0.0.1", false},
      {"ten.example", 443, "10.0.0.0/8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypassesProxy(c.host, c.port, c.noProxy), c.direct)
        << "host " << c.host << ":" << c.port << " with NO_PROXY \"" << c.noProxy << "\"";
  }
}

TEST(ProxyRules, ProxyForUsesTheProxyUnlessExempt) {
  ProxySettings settings{"http://proxy.corp:3128", "intranet.corp", ""};
  EXPECT_EQ(proxyFor(settings, "manage.example.com", 443), "http://proxy.corp:3128");
  EXPECT_EQ(proxyFor(settings, "app.intranet.corp", 443), "");
  EXPECT_EQ(proxyFor(settings, "127.0.0.1", 443), "");
  EXPECT_EQ(proxyFor(ProxySettings{"", "", ""}, "manage.example.com", 443), "");
}

TEST(ProxyRules, MachineBypassListMatchesAsWinHttpDoes) {
  const std::vector<BypassCase> cases = {
      // "<local>": names without a dot; addresses are no names.
      {"intranet", 443, "<local>", true},
      {"INTRANET", 7000, "<LOCAL>", true},
      {"frp.example.com", 443, "<local>", false},
      {"fd00::1", 7000, "<local>", false},
      {"10.0.0.1", 7000, "<local>", false},
      // "*" is any run of characters; without one, the entry names one host exactly.
      {"frp.corp.example", 7000, "*.corp.example", true},
      {"corp.example", 7000, "*.corp.example", false},
      {"corp.example", 7000, "corp.example", true},
      {"frp.corp.example", 7000, "corp.example", false},
      {"10.1.2.3", 7000, "10.*", true},
      {"110.1.2.3", 7000, "10.*", false},
      {"frp.example.com", 7000, "*", true},
      {"frp.example.com", 7000, "f*p*.example.*", true},
      // Separators: ";" (as netsh writes it), "," and blanks; empty entries ignored.
      {"frp.example.com", 7000, "a.test; ;frp.example.com", true},
      {"frp.example.com", 7000, "a.test  frp.example.com", true},
      {"frp.example.com", 7000, "a.test;b.test", false},
      // A port must match when given; a scheme in front is ignored.
      {"frp.example.com", 7000, "frp.example.com:7000", true},
      {"frp.example.com", 443, "frp.example.com:7000", false},
      {"frp.example.com", 443, "frp.example.com:*", true},
      {"frp.example.com", 7000, "http://frp.example.com", true},
      // Addresses compare as addresses, IPv6 with or without brackets.
      {"[fd00::1]", 7000, "fd00::1", true},
      {"fd00::1", 7000, "[fd00:0::1]:7000", true},
      {"fd00::2", 7000, "fd00::1", false},
      {"frp.example.com", 7000, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypassedByMachineList(c.host, c.port, c.noProxy), c.direct)
        << "host " << c.host << ":" << c.port << " with the bypass list \"" << c.noProxy << "\"";
  }
}

struct MachineProxyCase {
  const char* proxyList;
  const char* httpsProxy;  // what applies to https and tunnel connections
};

TEST(ProxyRules, MachineProxyListGivesTheProxyForEncryptedConnections) {
  const std::vector<MachineProxyCase> cases = {
      {"proxy.corp:3128", "http://proxy.corp:3128"},
      {"http://proxy.corp:3128", "http://proxy.corp:3128"},
      {"https=secure.corp:3129", "http://secure.corp:3129"},
      {"http=plain.corp:80;https=secure.corp:3129", "http://secure.corp:3129"},
      {"HTTPS=secure.corp:3129 http=plain.corp:80", "http://secure.corp:3129"},
      {"default.corp:8080;https=secure.corp:3129", "http://secure.corp:3129"},
      {"http=plain.corp:80;default.corp:8080", "http://default.corp:8080"},
      // Only for plain http, or a SOCKS proxy: nothing applies to https.
      {"http=plain.corp:80", ""},
      {"socks=socks.corp:1080", ""},
      {"", ""},
      {"[fd00::3]:3128", "http://[fd00::3]:3128"},
  };
  for (const auto& c : cases) {
    ProxySettings settings = fromMachineProxy(c.proxyList, "<local>;*.corp");
    EXPECT_EQ(settings.httpsProxy, c.httpsProxy) << c.proxyList;
    EXPECT_EQ(settings.machineBypass, "<local>;*.corp");
    EXPECT_EQ(settings.noProxy, "");
  }
  // The bypass list takes part in the one decision, NO_PROXY beside it.
  ProxySettings settings = fromMachineProxy("proxy.corp:3128", "<local>;*.corp");
  settings.noProxy = "10.0.0.0/8";
  EXPECT_EQ(proxyFor(settings, "frp.example.com", 7000), "http://proxy.corp:3128");
  EXPECT_EQ(proxyFor(settings, "frp.corp", 7000), "");
  EXPECT_EQ(proxyFor(settings, "frp", 7000), "");
  EXPECT_EQ(proxyFor(settings, "10.9.9.9", 7000), "");
  EXPECT_EQ(proxyFor(settings, "127.0.0.1", 7000), "");
}

}  // namespace
}  // namespace mossgate::platform
