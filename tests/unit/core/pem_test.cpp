#include "core/pem.h"

#include <gtest/gtest.h>

namespace mossgate::core {
namespace {

TEST(PemBlocks, ReadsBlocksAndSkipsWhatIsNotOne) {
  const std::string text =
      "leading text\n"
      "-----BEGIN CERTIFICATE-----\r\n"
      "aGVsbG8g\r\n"
      "d29ybGQ=\r\n"
      "-----END CERTIFICATE-----\r\n"
      "-----BEGIN PRIVATE KEY-----\n"
      "Proc-Type: 4,ENCRYPTED\n"
      "\n"
      "YWJj\n"
      "-----END PRIVATE KEY-----\n"
      "-----BEGIN CERTIFICATE-----\n"
      "not base64 !!\n"
      "-----END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\n"
      "YWJj\n"
      "-----END OTHER-----\n"
      "-----BEGIN CERTIFICATE-----\n"
      "eHl6\n"
      "-----END CERTIFICATE-----";  // no final line feed
  auto blocks = pemBlocks(text);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].type, "CERTIFICATE");
  EXPECT_EQ(blocks[0].der, "hello world");
  EXPECT_FALSE(blocks[0].hasHeaders);
  EXPECT_EQ(blocks[1].type, "PRIVATE KEY");
  EXPECT_TRUE(blocks[1].hasHeaders);
  EXPECT_EQ(blocks[1].der, "abc");
  EXPECT_EQ(blocks[2].der, "xyz");
}

TEST(PemBlocks, RefusesBadPadding) {
  for (const char* body : {"YWJ", "YW=j", "Y===", "YWJj=", "YQ==YWJj"}) {
    std::string text = std::string("-----BEGIN X-----\n") + body + "\n-----END X-----\n";
    EXPECT_TRUE(pemBlocks(text).empty()) << body;
  }
  EXPECT_TRUE(pemBlocks("").empty());
}

}  // namespace
}  // namespace mossgate::core
