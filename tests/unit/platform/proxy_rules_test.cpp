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
  ProxySettings settings{"http://proxy.corp:3128", "intranet.corp"};
  EXPECT_EQ(proxyFor(settings, "manage.example.com", 443), "http://proxy.corp:3128");
  EXPECT_EQ(proxyFor(settings, "app.intranet.corp", 443), "");
  EXPECT_EQ(proxyFor(settings, "127.0.0.1", 443), "");
  EXPECT_EQ(proxyFor(ProxySettings{"", ""}, "manage.example.com", 443), "");
}

}  // namespace
}  // namespace mossgate::platform
