#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/machine_proxy.h"

namespace mossgate::platform {
namespace {

std::string word(std::uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

std::string counted(const std::string& text) {
  return word(static_cast<std::uint32_t>(text.size())) + text;
}

struct SettingsCase {
  const char* label;
  std::string bytes;
  std::optional<MachineProxy> wanted;
};

TEST(WinHttpSettings, StoredSettingReadsAsTheMachineProxy) {
  const std::string header = word(0x28) + word(7);
  const std::vector<SettingsCase> cases = {
      {"named proxy with a bypass list",
       header + word(3) + counted("proxy.corp:3128") + counted("<local>;*.corp"),
       MachineProxy{"proxy.corp:3128", "<local>;*.corp"}},
      {"older version word", word(0x18) + word(0) + word(3) + counted("https=p:1") + counted(""),
       MachineProxy{"https=p:1", ""}},
      {"no bypass part", header + word(2) + counted("proxy.corp:3128"),
       MachineProxy{"proxy.corp:3128", ""}},
      {"direct", header + word(1) + counted("") + counted(""), std::nullopt},
      {"direct, a proxy left over", header + word(1) + counted("old.corp:80") + counted(""),
       std::nullopt},
      {"named, but empty", header + word(3) + counted("") + counted(""), std::nullopt},
      {"cut in the header", word(0x28) + word(7), std::nullopt},
      {"length beyond the end", header + word(3) + word(200) + "proxy", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = parseWinHttpSettings(c.bytes);
    ASSERT_EQ(read.has_value(), c.wanted.has_value());
    if (!read) continue;
    EXPECT_EQ(read->proxy, c.wanted->proxy);
    EXPECT_EQ(read->bypass, c.wanted->bypass);
  }
}

}  // namespace
}  // namespace mossgate::platform
