// What the Windows package hands its custom actions, what it makes of the code and the
// alias, and the options the installed program runs with.
#include <gtest/gtest.h>

#include "client/cli/defaults.h"
#include "client/installer/install_enrollment.h"
#include "client/installer/product_setup.h"
#include "core/path_text.h"
#include "platform/system_info.h"

namespace mossgate::client {
namespace {

// The enroll actions' data names the install folder, the handover key and the mode: no
// code, whatever the code holds.
TEST(ProductSetup, ReadsTheEnrollActionsData) {
  struct Case {
    std::string data;
    bool ok;
    std::string dir, handover;
    bool maintenance;
  };
  const std::vector<Case> cases = {
      {"C:\\Program Files\\Mossgate\\\nMossgate Handover 00ff\ninstall", true,
       "C:\\Program Files\\Mossgate\\", "Mossgate Handover 00ff", false},
      {"C:\\M\\\nkey\nmaintenance", true, "C:\\M\\", "key", true},
      {"C:\\M\\\nkey\nupgrade", false, "", "", false},
      {"C:\\M\\\nkey", false, "", "", false},
      {"", false, "", "", false},
      {"\nkey\ninstall", false, "", "", false},
  };
  for (const Case& c : cases) {
    auto parsed = parseEnrollActionData(c.data);
    ASSERT_EQ(parsed.ok(), c.ok) << c.data;
    if (!c.ok) continue;
    EXPECT_EQ(core::pathText(parsed->installDir), c.dir);
    EXPECT_EQ(parsed->handover, c.handover);
    EXPECT_EQ(parsed->maintenance, c.maintenance);
    EXPECT_EQ(formatEnrollActionData(*parsed), c.data);
  }
}

// A code is always handed over (the deferred action decides about device.json); an alias
// alone fails a first install and is ignored by an upgrade or repair.
TEST(ProductSetup, PlansTheEnrollmentFromCodeAndAlias) {
  struct Case {
    std::string code, alias;
    bool maintenance;
    bool ok, handOver;
  };
  const std::vector<Case> cases = {
      {"CODE", "", false, true, true},  {"CODE", "pc", false, true, true},
      {"CODE", "pc", true, true, true}, {"", "", false, true, false},
      {"", "", true, true, false},      {"", "pc", true, true, false},
      {"", "pc", false, false, false},
  };
  for (const Case& c : cases) {
    auto plan = planEnrollment(c.code, c.alias, c.maintenance);
    ASSERT_EQ(plan.ok(), c.ok) << c.code << "|" << c.alias << "|" << c.maintenance;
    if (!c.ok) {
      EXPECT_EQ(plan.error().message(), std::string(kAliasNeedsCode));
      continue;
    }
    EXPECT_EQ(*plan, c.handOver) << c.code << "|" << c.alias << "|" << c.maintenance;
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
  EXPECT_EQ(options.frpc,
            core::pathText(core::pathFromText("/opt/Mossgate") / platform::frpcExecutableName()));
  EXPECT_EQ(options.listen, "127.0.0.1:17789");
  EXPECT_EQ(options.server, std::string(kDefaultServer));
  EXPECT_EQ(options.alias, "");
}

}  // namespace
}  // namespace mossgate::client
