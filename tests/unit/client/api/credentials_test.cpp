#include "client/api/credentials.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/temp_dir.h"

namespace mossgate::client {
namespace {

const std::string kID(24, 'i');
const std::string kToken(64, 't');

struct CredentialsCase {
  const char* name;
  std::string content;
  bool usable;
};

TEST(LoadCredentials, DecidesUsabilityByExactLengths) {
  const std::vector<CredentialsCase> cases = {
      {"exact", R"({"id":")" + kID + R"(","token":")" + kToken + R"("})", true},
      {"extra members and other case",
       R"({"ID":")" + kID + R"(","Token":")" + kToken + R"(","since":3})", true},
      {"id 23", R"({"id":")" + kID.substr(1) + R"(","token":")" + kToken + R"("})", false},
      {"id 25", R"({"id":")" + kID + R"(x","token":")" + kToken + R"("})", false},
      {"token 63", R"({"id":")" + kID + R"(","token":")" + kToken.substr(1) + R"("})", false},
      {"token 65", R"({"id":")" + kID + R"(","token":")" + kToken + R"(x"})", false},
      {"not JSON", "id=" + kID, false},
      {"empty file", "", false},
      {"wrong type", R"({"id":24,"token":")" + kToken + R"("})", false},
      {"null", "null", false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::ofstream(dir.path() / "device.json", std::ios::binary) << c.content;
    auto creds = loadCredentials(dir.path());
    EXPECT_EQ(creds.ok(), c.usable) << c.name;
    if (creds.ok()) {
      EXPECT_EQ(creds->id, kID);
      EXPECT_EQ(creds->token, kToken);
    } else {
      EXPECT_EQ(creds.error().message(), kUnusableCredentials) << c.name;
    }
  }
}

TEST(LoadCredentials, MissingFileIsTheReadErrorNamingThePath) {
  testing::TempDir dir;
  auto creds = loadCredentials(dir.path());
  ASSERT_FALSE(creds.ok());
  EXPECT_NE(creds.error().message().find((dir.path() / "device.json").string()), std::string::npos)
      << creds.error().message();
}

}  // namespace
}  // namespace mossgate::client
