// What the Windows package hands its custom actions, and the options the installed
// program runs with.
#include <gtest/gtest.h>

#include "client/cli/defaults.h"
#include "client/installer/product_setup.h"
#include "core/path_text.h"
#include "platform/system_info.h"

namespace mossgate::client {
namespace {

TEST(ProductSetup, ReadsTheEnrollActionsData) {
  struct Case {
    std::string data;
    bool ok;
    std::string dir, code, alias;
  };
  const std::vector<Case> cases = {
      {"C:\\Program Files\\Mossgate\\\nCODE-1\nlab pc", true, "C:\\Program Files\\Mossgate\\", "CODE-1", "lab pc"},
      {"C:\\M\\\nCODE-1\n", true, "C:\\M\\", "CODE-1", ""},
      // A code may hold anything but a line feed, which a command line cannot pass.
      {"C:\\M\\\n a;b=c \nx;y", true, "C:\\M\\", " a;b=c ", "x;y"},
      {"C:\\M\\\nCODE-1", false, "", "", ""},
      {"", false, "", "", ""},
      {"\nCODE\nalias", false, "", "", ""},
  };
  for (const Case& c : cases) {
    auto parsed = parseEnrollData(c.data);
    ASSERT_EQ(parsed.ok(), c.ok) << c.data;
    if (!c.ok) continue;
    EXPECT_EQ(core::pathText(parsed->installDir), c.dir);
    EXPECT_EQ(parsed->code, c.code);
    EXPECT_EQ(parsed->alias, c.alias);
  }
}

TEST(ProductSetup, ReadsTheRestoreActionsData) {
  struct Case {
    std::string data;
    bool ok;
    std::string dir, product;
  };
  const std::vector<Case> cases = {
      {"C:\\M\\\n{A}", true, "C:\\M\\", "{A}"},
      {"C:\\M\\\n{A};{B}", true, "C:\\M\\", "{A}"},
      {"C:\\M\\\n", true, "C:\\M\\", ""},  // nothing was installed before: a removal
      {"C:\\M\\", false, "", ""},
      {"\n{A}", false, "", ""},
  };
  for (const Case& c : cases) {
    auto parsed = parseRestoreData(c.data);
    ASSERT_EQ(parsed.ok(), c.ok) << c.data;
    if (!c.ok) continue;
    EXPECT_EQ(core::pathText(parsed->installDir), c.dir);
    EXPECT_EQ(parsed->previousProduct, c.product);
  }
}

TEST(ProductSetup, TheInstalledProgramRunsWithItsDefaults) {
  Options options = installedOptions(core::pathFromText("/opt/Mossgate"));
  EXPECT_EQ(options.data, defaultDataDirectory());
  EXPECT_EQ(options.frpc, core::pathText(core::pathFromText("/opt/Mossgate") / platform::frpcExecutableName()));
  EXPECT_EQ(options.listen, "127.0.0.1:17789");
  EXPECT_EQ(options.server, std::string(kDefaultServer));
  EXPECT_EQ(options.alias, "");
}

}  // namespace
}  // namespace mossgate::client
