#include "platform/proxy_address.h"

#include <gtest/gtest.h>

namespace mossgate::platform {
namespace {

struct AddressCase {
  const char* text;
  const char* hostPort;  // nullptr: refused
  std::optional<std::string> user;
  std::string password;
};

TEST(ProxyAddress, ReadsSchemeHostPortAndDecodedCredentials) {
  const std::vector<AddressCase> cases = {
      {"http://proxy.corp:3128", "proxy.corp:3128", std::nullopt, ""},
      {"proxy.corp:3128", "proxy.corp:3128", std::nullopt, ""},
      {"HTTP://Proxy.Corp:3128/", "Proxy.Corp:3128", std::nullopt, ""},
      {"http://proxy.corp", "proxy.corp:1080", std::nullopt, ""},
      {"http://10.0.0.1:8080", "10.0.0.1:8080", std::nullopt, ""},
      {"http://[fd00::1]:3128", "[fd00::1]:3128", std::nullopt, ""},
      {"http://agent:secret@proxy.corp:3128", "proxy.corp:3128", "agent", "secret"},
      {"http://dom%5Cagent:s%40c%3Aret%25@proxy.corp:3128", "proxy.corp:3128", "dom\\agent", "s@c:ret%"},
      {"http://agent@proxy.corp:3128", "proxy.corp:3128", "agent", ""},
      {"agent:pa%20ss@proxy.corp:3128", "proxy.corp:3128", "agent", "pa ss"},
      {"socks5://proxy.corp:1080", nullptr, std::nullopt, ""},
      {"socks5h://proxy.corp:1080", nullptr, std::nullopt, ""},
      {"https://proxy.corp:3128", nullptr, std::nullopt, ""},
      {"ftp://proxy.corp", nullptr, std::nullopt, ""},
      {"http://", nullptr, std::nullopt, ""},
      {"http://proxy.corp:0", nullptr, std::nullopt, ""},
      {"http://proxy.corp:99999", nullptr, std::nullopt, ""},
      {"http://pro xy:3128", nullptr, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseProxyAddress(c.text);
    if (c.hostPort == nullptr) {
      ASSERT_FALSE(parsed.ok()) << parsed->hostPort();
      EXPECT_NE(parsed.error().message().find("HTTPS_PROXY"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->hostPort(), c.hostPort);
    EXPECT_EQ(parsed->user, c.user);
    EXPECT_EQ(parsed->password, c.password);
  }
}

TEST(ProxyAddress, UrlEscapesTheCredentialsAgain) {
  struct UrlCase {
    const char* text;
    const char* url;
  };
  const std::vector<UrlCase> cases = {
      {"proxy.corp:3128", "http://proxy.corp:3128"},
      {"http://[fd00::1]:3128/path", "http://[fd00::1]:3128"},
      {"http://proxy.corp", "http://proxy.corp:1080"},
      {"http://agent@proxy.corp:3128", "http://agent@proxy.corp:3128"},
      {"http://dom%5Cagent:s%40c%3Aret%25@proxy.corp:3128",
       "http://dom%5Cagent:s%40c%3Aret%25@proxy.corp:3128"},
      {"http://a%2Fb%3F:p%20w%23%E5%AF%86@10.0.0.1:8080",
       "http://a%2Fb%3F:p%20w%23%E5%AF%86@10.0.0.1:8080"},
      {"http://agent:safe-._~@proxy.corp:3128", "http://agent:safe-._~@proxy.corp:3128"},
      {"http://ag+ent:pa!ss@proxy.corp:3128", "http://ag%2Bent:pa%21ss@proxy.corp:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseProxyAddress(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->url(), c.url);
    // Read back, the URL gives the very credentials it was made from.
    auto again = parseProxyAddress(parsed->url());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->user, parsed->user);
    EXPECT_EQ(again->password, parsed->password);
    EXPECT_EQ(again->hostPort(), parsed->hostPort());
  }
}

TEST(ProxyAddress, ErrorsNeverQuoteTheAddress) {
  auto parsed = parseProxyAddress("socks5://agent:s3cret@proxy.corp:1080");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message().find("s3cret"), std::string::npos) << parsed.error().message();
}

}  // namespace
}  // namespace mossgate::platform
