// The handover of a secret from the package's immediate action to its deferred one: read
// once, then gone; only names of its own are opened.
#include "platform/sealed_handover.h"

#include <gtest/gtest.h>

#include <string>

namespace mossgate::platform {
namespace {

TEST(SealedHandover, IsOpenedOnceAndThenGone) {
  const std::string bytes =
      std::string("{\"code\":\"ONE-TIME\",\"alias\":\"\xe5\xae\xa2\"}") + '\0' + "tail";
  auto name = sealForSystem(bytes);
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_EQ(name->rfind(std::string(kSealPrefix), 0), 0u) << *name;
  EXPECT_EQ(name->find("ONE-TIME"), std::string::npos);
  auto opened = openSeal(*name);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, bytes);
  EXPECT_FALSE(openSeal(*name).ok()) << "opened twice";
}

TEST(SealedHandover, RemovedUnopenedAndForeignNamesRefused) {
  auto name = sealForSystem("x");
  ASSERT_TRUE(name.ok()) << name.error().message();
  removeSeal(*name);
  EXPECT_FALSE(openSeal(*name).ok());
  for (const std::string& foreign :
       {std::string("Microsoft"), std::string(kSealPrefix) + "..\\Microsoft",
        std::string(kSealPrefix) + std::string(32, 'G'), std::string()}) {
    auto refused = openSeal(foreign);
    ASSERT_FALSE(refused.ok()) << foreign;
    EXPECT_EQ(refused.error().message(), "the package passed no handover key of its own") << foreign;
  }
}

}  // namespace
}  // namespace mossgate::platform
