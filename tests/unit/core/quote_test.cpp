#include "core/quote.h"

#include <gtest/gtest.h>

namespace mossgate::core {
namespace {

struct QuoteCase {
  std::string in;
  std::string out;
};

TEST(QuoteText, EscapesLikeTheConfigurationFilesNeed) {
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"plain 127.0.0.1", R"("plain 127.0.0.1")"},
      {R"(C:\ProgramData\Mossgate\ca.crt)", R"("C:\\ProgramData\\Mossgate\\ca.crt")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"\"x\\", R"("\"x\\")"},                            // escapes at both ends
      {"\a\b\f\n\r\t\v", R"("\u0007\b\f\n\r\t\u000b")"},  // only TOML's escapes
      {std::string("\x00\x1b\x7f", 3), R"("\u0000\u001b\u007f")"},
      {"设备 é", "\"设备 é\""},       // printable non-ASCII stays
      {"\xff\xc3", R"("\xff\xc3")"},  // not UTF-8: byte escapes
      {"\xc2\xa0|\xe2\x80\xa8|\xef\xbb\xbf", R"("\u00a0|\u2028|\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // private use plane
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // an emoji is printable
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace mossgate::core
