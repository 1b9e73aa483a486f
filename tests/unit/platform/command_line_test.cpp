#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace mossgate::platform {
namespace {

// The cases that the Windows parser must read back unchanged; the Wine tests feed the
// same table to CommandLineToArgvW.
TEST(WindowsCommandLine, QuotesEachPieceOnlyAsMuchAsNeeded) {
  struct Case {
    std::string piece;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"service", "service"},
      {"C:\\ProgramData\\Mossgate", "C:\\ProgramData\\Mossgate"},
      {"C:\\Program Files\\Mossgate\\mossgate-client.exe",
       "\"C:\\Program Files\\Mossgate\\mossgate-client.exe\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "a\\\"b"},
      {"ends\\", "ends\\"},
      {"with space\\", "\"with space\\\\\""},
      {"with space\\\\", "\"with space\\\\\\\\\""},
      {"back\\\"quote", "back\\\\\\\"quote"},
      {"数据 目录", "\"数据 目录\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteWindowsArgument(c.piece), c.quoted) << c.piece;
  EXPECT_EQ(windowsCommandLine("C:\\Program Files\\m.exe", {"service", "-data", "", "-x", "a b"}),
            "\"C:\\Program Files\\m.exe\" service -data \"\" -x \"a b\"");
}

}  // namespace
}  // namespace mossgate::platform
