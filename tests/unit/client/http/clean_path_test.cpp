#include "client/http/clean_path.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace mossgate::client {
namespace {

TEST(CleanPath, CleanPathsAreRecognisedWithoutCleaning) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},           {"", "/"},           {"status", "/status"},     {"/status", "/status"},
      {"/a/b/", "/a/b/"},   {"//", "/"},         {"/a//b", "/a/b"},         {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},    {"/a/b/../", "/a/"}, {"/../a", "/a"},           {"/a/.", "/a"},
      {"/.well", "/.well"}, {"/..a/", "/..a/"},  {"/status//", "/status/"}, {"/a/..", "/"},
  };
  for (const auto& [path, clean] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(cleanPath(path), clean);
    EXPECT_EQ(isCleanPath(path), path == clean);
  }
}

}  // namespace
}  // namespace mossgate::client
