// The rotating log file: the size limit, the number of older files kept, whole lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixtures/temp_dir.h"
#include "platform/rotating_log.h"

namespace mossgate::platform {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// 29 bytes each: three fit in 100.
std::string numbered(int i) {
  return std::string("line ") + (i < 10 ? "0" : "") + std::to_string(i) + " " + std::string(20, 'x') +
         "\n";
}

TEST(RotatingLog, StaysUnderTheLimitKeepsFiveAndNeverSplitsALine) {
  testing::TempDir root;
  RotatingLog log(root.path() / "logs", "MossgateClient", {.maxBytes = 100, .keptFiles = 5});
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(log.write(numbered(i)).ok());

  // The folder holds the current file and five more.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root.path() / "logs")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("MossgateClient.log", "MossgateClient.1.log",
                                                     "MossgateClient.2.log", "MossgateClient.3.log",
                                                     "MossgateClient.4.log", "MossgateClient.5.log"));
  std::string kept;
  for (int number = 5; number >= 1; --number) {
    std::string text = contentOf(log.older(number));
    EXPECT_EQ(text.size(), 3 * numbered(0).size()) << number;
    kept += text;
  }
  kept += contentOf(log.current());
  // The newest lines, in order, each whole: 40 lines, 3 per file, 6 files hold 16.
  std::string wanted;
  for (int i = 24; i < 40; ++i) wanted += numbered(i);
  EXPECT_EQ(kept, wanted);
}

TEST(RotatingLog, SizesAtTheEdges) {
  struct Case {
    std::string what;
    std::vector<std::size_t> lines;          // lengths written, line feed included
    std::uintmax_t currentSize;              // what the current file holds afterwards
    std::vector<std::uintmax_t> olderSizes;  // .1, .2, ...
  };
  const std::vector<Case> cases = {
      {"exactly the limit stays in one file", {60, 40}, 100, {}},
      {"one byte more starts a new file", {60, 41}, 41, {60}},
      {"a line longer than the limit stands alone", {10, 250, 10}, 10, {250, 10}},
      {"the first line of an empty file is written whatever its size", {250}, 250, {}},
  };
  for (const Case& c : cases) {
    testing::TempDir root;
    RotatingLog log(root.path(), "svc", {.maxBytes = 100, .keptFiles = 5});
    for (std::size_t length : c.lines) {
      ASSERT_TRUE(log.write(std::string(length - 1, 'a') + "\n").ok()) << c.what;
    }
    EXPECT_EQ(fs::file_size(log.current()), c.currentSize) << c.what;
    for (std::size_t i = 0; i < c.olderSizes.size(); ++i) {
      EXPECT_EQ(fs::file_size(log.older(static_cast<int>(i) + 1)), c.olderSizes[i]) << c.what;
    }
    EXPECT_FALSE(fs::exists(log.older(static_cast<int>(c.olderSizes.size()) + 1))) << c.what;
  }
}

}  // namespace
}  // namespace mossgate::platform
