#include "platform/random.h"

#include <gtest/gtest.h>

#include <string>

namespace mossgate::platform {
namespace {

TEST(Random, HexHasTheAskedLengthAndAlphabet) {
  std::string hex = randomHex(24);
  EXPECT_EQ(hex.size(), 48u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(randomHex(24), hex);
}

}  // namespace
}  // namespace mossgate::platform
