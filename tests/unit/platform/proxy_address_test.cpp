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
      {"http://dom%5Cagent:s%40c%3Aret%25@proxy.corp:3128", "proxy.corp:3128", "dom\\agent",
       "s@c:ret%"},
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

TEST(ProxyAddress, ErrorsNeverQuoteTheAddress) {
  auto parsed = parseProxyAddress("socks5://agent:s3cret@proxy.corp:1080");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message().find("s3cret"), std::string::npos) << parsed.error().message();
}

}  // namespace
}  // namespace mossgate::platform
