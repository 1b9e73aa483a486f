#include "core/private_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mossgate::core {
namespace {

TEST(PrivateTargetTest, JudgesAddresses) {
  struct Case {
    std::string text;
    std::string address;
    bool isPrivate;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.255.255.254", "127.255.255.254", true},
      {"10.0.0.1", "10.0.0.1", true},
      {"172.16.0.1", "172.16.0.1", true},
      {"172.31.255.255", "172.31.255.255", true},
      {"172.15.255.255", "172.15.255.255", false},
      {"172.32.0.0", "172.32.0.0", false},
      {"192.168.0.1", "192.168.0.1", true},
      {"192.169.0.1", "192.169.0.1", false},
      {"8.8.8.8", "8.8.8.8", false},
      {"0.0.0.0", "0.0.0.0", false},
      {"169.254.1.1", "169.254.1.1", false},
      {"::1", "::1", true},
      {"fc00::1", "fc00::1", true},
      {"FD12:3456::1", "fd12:3456::1", true},
      {"fe00::1", "fe00::1", false},
      {"fe80::1", "fe80::1", false},
      {"2001:db8::1", "2001:db8::1", false},
      {"::", "::", false},
      // IPv4-mapped addresses are judged as IPv4; the older compatible form is not mapped.
      {"::ffff:192.168.1.1", "192.168.1.1", true},
      {"::ffff:c0a8:101", "192.168.1.1", true},
      {"::ffff:8.8.8.8", "8.8.8.8", false},
      {"::127.0.0.1", "::127.0.0.1", false},
  };
  for (const auto& c : cases) {
    PrivateTarget t = privateTarget(c.text);
    EXPECT_EQ(t.address, c.address) << c.text;
    EXPECT_EQ(t.isPrivate, c.isPrivate) << c.text;
  }
}

TEST(PrivateTargetTest, RefusesWhatIsNoPlainAddress) {
  const std::vector<std::string> texts = {
      "",
      "localhost",
      "example.com",
      "127.1",
      "127.0.1",
      "010.0.0.1",
      "10.0.0.01",
      "0x7f.0.0.1",
      "256.0.0.1",
      "1.2.3.4.5",
      "10.0.0.",
      "+10.0.0.1",
      " 10.0.0.1",
      "10.0.0.1 ",
      "10.0.0.1:80",
      "[::1]",
      "fe80::1%eth0",
      "fe80::1%1",
      "::1%lo",
      "1::2::3",
      "::ffff:127.1",
      "::ffff:010.0.0.1",
      "::1/128",
      "10.0.0.0/8",
      std::string("10.0.0.1\0.5", 11),  // a C-string parse would stop at the NUL
  };
  for (const auto& text : texts) {
    PrivateTarget t = privateTarget(text);
    EXPECT_FALSE(t.isPrivate) << text;
    EXPECT_EQ(t.address, "") << text;
  }
}

}  // namespace
}  // namespace mossgate::core
