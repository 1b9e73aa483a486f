// The logger's copy of every line, which a service's log file takes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mossgate::core
