// The logger's copy of every line, which a service's log file takes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/log.h"

namespace mossgate::core {
namespace {

TEST(Log, TheCopyGetsEachWholeLineUntilItIsEnded) {
  std::vector<std::string> copied;
  setLogCopy([&copied](std::string_view line) { copied.emplace_back(line); });
  logLine("first");
  logLine("second\n");
  setLogCopy(nullptr);
  logLine("not copied");
  ASSERT_EQ(copied.size(), 2u);
  // "YYYY/MM/DD HH:MM:SS " and the text, as on standard error.
  EXPECT_EQ(copied[0].size(), 20 + std::string("first\n").size());
  EXPECT_EQ(copied[0].substr(4, 1) + copied[0].substr(7, 1) + copied[0].substr(13, 1), "//:");
  EXPECT_THAT(copied[0], ::testing::EndsWith(" first\n"));
  EXPECT_THAT(copied[1], ::testing::EndsWith(" second\n"));
}

// A text from outside (a server's error, a child's output) stays on its one line: control
// characters inside it are written as escapes, and only a final line feed ends the line.
TEST(Log, ControlCharactersCannotForgeALine) {
  struct Case {
    std::string text;
    std::string written;  // after the stamp
  };
  const std::vector<Case> cases = {
      {"plain", "plain\n"},
      {"ends\n", "ends\n"},
      {"windows end\r\n", "windows end\n"},
      {"bad code\n2027/01/03 12:00:00 enrolled", "bad code\\n2027/01/03 12:00:00 enrolled\n"},
      {"two ends\n\n", "two ends\\n\n"},
      {"back\rover", "back\\rover\n"},
      {"tab\there", "tab\\there\n"},
      {std::string("nul\0bell\a esc\x1b[2J del\x7f", 22), "nul\\x00bell\\x07 esc\\x1b[2J del\\x7f\n"},
      {"C:\\ProgramData\\Mossgate \u2028 中文", "C:\\ProgramData\\Mossgate \u2028 中文\n"},
      {"", "\n"},
  };
  for (const Case& c : cases) {
    std::string line = formatLogLine(c.text, 2027, 1, 3, 9, 5, 7);
    EXPECT_EQ(line, "2027/01/03 09:05:07 " + c.written) << c.text;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.text;
  }

  // logLine and the log file's copy write it the same way.
  std::vector<std::string> copied;
  setLogCopy([&copied](std::string_view line) { copied.emplace_back(line); });
  logLine("server said: no\n2027/01/03 12:00:00 forged");
  setLogCopy(nullptr);
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_THAT(copied[0], ::testing::EndsWith(" server said: no\\n2027/01/03 12:00:00 forged\n"));
}

}  // namespace
}  // namespace mossgate::core
