#include "core/host_port.h"

#include <gtest/gtest.h>

namespace mossgate::core {
namespace {

TEST(HostPort, SplitsTheFormsInUseAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<HostPort> split;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:17789", HostPort{"127.0.0.1", "17789"}},
      {"localhost:80", HostPort{"localhost", "80"}},
      {"[::1]:7000", HostPort{"::1", "7000"}},
      {"[fe80::1%eth0]:22", HostPort{"fe80::1%eth0", "22"}},
      {":8080", HostPort{"", "8080"}},
      {"host:", HostPort{"host", ""}},
      {"127.0.0.1", std::nullopt},
      {"::1", std::nullopt},  // a bare IPv6 address has no port
      {"fd00::1:7000", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1:7000", std::nullopt},
      {"[::1]x:7000", std::nullopt},
      {"a]:1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(splitHostPort(c.text), c.split) << c.text;
}

TEST(HostPort, PortsAreDecimalWithinRange) {
  EXPECT_EQ(parsePort("0"), std::optional<std::uint16_t>(0));
  EXPECT_EQ(parsePort("65535"), std::optional<std::uint16_t>(65535));
  EXPECT_EQ(parsePort("00080"), std::optional<std::uint16_t>(80));
  // Leading zeros are fine, but the value still counts: "080000" is 80000, past 65535.
  for (const char* bad : {"", "65536", "99999999999", "-1", "+1", "80a", " 80", "0x50", "080000"}) {
    EXPECT_EQ(parsePort(bad), std::nullopt) << bad;
  }
}

TEST(HostPort, JoinBracketsOnlyHostsWithAColon) {
  EXPECT_EQ(joinHostPort("frp.example.com", "7000"), "frp.example.com:7000");
  EXPECT_EQ(joinHostPort("10.0.0.1", "7000"), "10.0.0.1:7000");
  EXPECT_EQ(joinHostPort("fd00::1", "7000"), "[fd00::1]:7000");
  // The extra parentheses keep the macro from taking the comma inside the braces as an argument
  // separator.
  EXPECT_EQ(splitHostPort(joinHostPort("fd00::1", "7000")), (HostPort{"fd00::1", "7000"}));
}

}  // namespace
}  // namespace mossgate::core
