#include "core/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mossgate::core {
namespace {

TEST(Base64, EncodesWithFillAndDecodesBack) {
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("foob"), std::string("\0\xff\x10", 3)}) {
    std::string text = encodeBase64(bytes);
    EXPECT_EQ(text.size() % 4, 0u) << text;
    EXPECT_EQ(decodeBase64(text), bytes) << text;
  }
  EXPECT_EQ(encodeBase64("foob"), "Zm9vYg==");
  EXPECT_EQ(encodeBase64("fooba"), "Zm9vYmE=");
}

TEST(Base64, DecodeRefusesWhatNoEncoderWrites) {
  struct Case {
    const char* text;
    Base64Padding padding;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Zm9vYg==", kPadded, "foob"},
      {"Zm9vYg", kPadded, std::nullopt},  // fill missing
      {"Zm9vYg", kUnpadded, "foob"},
      {"Zm9vYg==", kUnpadded, std::nullopt},  // fill where none may be
      {"Zm9v=mE=", kPadded, std::nullopt},    // "=" inside
      {"Zm9vY===", kPadded, std::nullopt},    // three fill characters
      {"Zm9vY", kUnpadded, std::nullopt},     // a lone 6-bit remainder
      {"Zm9v YmE=", kPadded, std::nullopt},   // a blank
      {"Zm9v-mE=", kPadded, std::nullopt},    // URL alphabet
      {"Zm9vYh==", kPadded, std::nullopt},    // leftover bits set: "Yg" is the only form of "b"
      {"Zm9vYmF=", kPadded, std::nullopt},
      {"Zm9vYmF", kUnpadded, std::nullopt},
      {"Zm9vYmE", kUnpadded, "fooba"},
      {"", kPadded, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeBase64(c.text, c.padding), c.want) << c.text;
  }
}

}  // namespace
}  // namespace mossgate::core
