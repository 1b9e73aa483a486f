// The Windows package's tables, read with msitools' msiinfo: the custom actions at fixed,
// valid places of the execute sequence (wixl has placed actions scheduled relative to
// others at sequence numbers that changed from run to run), how they run, the hidden
// properties, the files and the registry values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "core/version.h"
#include "fixtures/program_run.h"
#include "platform/system_info.h"

namespace mossgate::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Each test turns tables of the built package into maps or sets and compares them with literal
// expectations. The tables come through rows(), which runs msiinfo and splits its text into
// fields, so the package is read and never installed. The fixture settles the package's path first
// and skips the test when the build, the package or msiinfo is absent.
constexpr const char* kMsiinfo = "/usr/bin/msiinfo";

// A table's rows as lists of fields (msiinfo export: three heading lines, tab-separated).
std::vector<std::vector<std::string>> rows(const fs::path& package, const std::string& table) {
  ProgramRun r = runProgram(kMsiinfo, {"export", package.string(), table});
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(r.out);
  std::string line;
  for (int i = 0; std::getline(lines, line); ++i) {
    if (i < 3) continue;
    // getline splits at the newline only; a carriage return left behind would stay in the last
    // field and break exact comparisons.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Empty fields are kept, so a column keeps its index: "InstallFiles", tab, tab, "4000" gives
    // three fields with an empty condition in the middle. The text after the last tab is added
    // below the loop.
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    out.push_back(fields);
  }
  return out;
}

class PackageTables : public ::testing::Test {
 protected:
  void SetUp() override {
    auto build = platform::environmentVariable("MOSSGATE_WINDOWS_BUILD");
    if (!build || build->empty())
      GTEST_SKIP() << "MOSSGATE_WINDOWS_BUILD is not set (the test command sets it)";
    package_ = fs::path(*build) / "msi" /
               ("mossgate-client-" + std::string(core::kProductVersion) + "-x64.msi");
    if (!fs::exists(package_)) GTEST_SKIP() << "no " << package_ << ": tools/build-msi.sh makes it";
    if (!fs::exists(kMsiinfo)) GTEST_SKIP() << "no " << kMsiinfo << " (apt-get install msitools)";
  }

  fs::path package_;
};

TEST_F(PackageTables, CustomActionsRunAtFixedPlacesOfTheExecuteSequence) {
  std::map<std::string, std::pair<std::string, int>> sequence;  // action: condition, number
  for (const auto& row : rows(package_, "InstallExecuteSequence")) {
    ASSERT_EQ(row.size(), 3u);
    sequence[row[0]] = {row[1], std::stoi(row[2])};
  }
  struct Step {
    std::string action;
    int number;
    std::string condition;
  };
  const std::string installing = R"(NOT REMOVE~="ALL")";
  const std::string removing =
      R"(REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE AND (NOT MOSSGATECURRENTPRODUCT OR MOSSGATECURRENTPRODUCT = ProductCode))";
  const std::string replacing = R"((Installed OR WIX_UPGRADE_DETECTED) AND NOT UPGRADINGPRODUCTCODE)";
  const std::string handingOver = R"((ENROLLCODE OR ALIAS) AND NOT REMOVE~="ALL")";
  const std::vector<Step> wanted = {
      {"AppSearch", 50, ""},
      {"LaunchConditions", 100, ""},
      {"CostFinalize", 1000, ""},
      {"SetArpInstallLocation", 1001, installing},
      {"InstallValidate", 1400, ""},
      {"InstallInitialize", 1500, ""},
      {"ProcessComponents", 1600, ""},
      {"SetMossgateRestoreServices", 1602, replacing},
      {"MossgateRestoreServices", 1603, replacing},
      {"MossgateStopServices", 1610, installing},
      {"SetMossgateRemove", 1611, removing},
      {"MossgateRemove", 1612, removing},
      {"RemoveFiles", 3500, ""},
      {"InstallFiles", 4000, ""},
      {"WriteRegistryValues", 5000, ""},
      {"MossgateHandOverEnrollment", 6501, handingOver},
      {"MossgateEnrollRollback", 6502, "MossgateEnroll"},
      {"MossgateEnroll", 6503, "MossgateEnroll"},
      {"MossgateEnrollCommit", 6504, "MossgateEnroll"},
      {"SetMossgateSetUp", 6505, installing},
      {"MossgateUndoSetUp", 6506, installing},
      {"MossgateSetUp", 6507, installing},
      // The older version goes once the new one has run every step above.
      {"InstallExecute", 6590, ""},
      {"RemoveExistingProducts", 6595, ""},
      {"RegisterProduct", 6596, ""},
      {"PublishFeatures", 6597, ""},
      {"PublishProduct", 6598, ""},
      {"InstallFinalize", 6600, ""},
  };
  int previous = 0;
  for (const Step& step : wanted) {
    ASSERT_TRUE(sequence.count(step.action)) << step.action;
    EXPECT_EQ(sequence[step.action].second, step.number) << step.action;
    EXPECT_EQ(sequence[step.action].first, step.condition) << step.action;
    EXPECT_GT(step.number, previous) << step.action;
    previous = step.number;
  }
  // Nothing else of ours anywhere else.
  for (const auto& [action, where] : sequence) {
    if (action.find("Mossgate") == std::string::npos && action.find("EnrollCode") == std::string::npos)
      continue;
    EXPECT_TRUE(std::any_of(wanted.begin(), wanted.end(), [&](const Step& s) {
      return s.action == action;
    })) << action;
  }
}

TEST_F(PackageTables, DeferredActionsRunAsTheSystemAndTheCodeIsHidden) {
  std::map<std::string, std::vector<std::string>> actions;
  for (const auto& row : rows(package_, "CustomAction")) actions[row[0]] = row;
  // 1 (a DLL in the Binary table) + 0x400 (deferred) + 0x800 (no impersonation), and
  // + 0x100 for the rollback actions.
  const std::vector<std::pair<std::string, std::string>> dlls = {
      {"MossgateStopServices", "3073"},    {"MossgateRemove", "3073"},
      {"MossgateEnroll", "3073"},          {"MossgateSetUp", "3073"},
      {"MossgateRestoreServices", "3329"}, {"MossgateUndoSetUp", "3329"}};
  for (const auto& [dll, type] : dlls) {
    ASSERT_TRUE(actions.count(dll)) << dll;
    EXPECT_EQ(actions[dll][1], type) << dll;
    EXPECT_EQ(actions[dll][2], "MossgateActions") << dll;
    EXPECT_EQ(actions[dll][3], dll) << dll;
  }
  EXPECT_EQ(actions["SetMossgateRestoreServices"][2], "MossgateRestoreServices");
  EXPECT_EQ(actions["SetMossgateRemove"][2], "MossgateRemove");
  EXPECT_EQ(actions["SetArpInstallLocation"][2], "ARPINSTALLLOCATION");
  EXPECT_EQ(actions["SetArpInstallLocation"][3], "[INSTALLDIR]");
  // The enroll actions' data comes from the immediate action that takes the code over
  // (as the installing user), not from a property action: the code is in no table. The
  // rollback (+ 0x100) and commit (+ 0x200) actions of enroll run as the system too.
  const std::map<std::string, std::string> enrollTypes = {{"MossgateHandOverEnrollment", "2049"},
                                                          {"MossgateEnrollRollback", "3329"},
                                                          {"MossgateEnrollCommit", "3585"}};
  for (const auto& [action, type] : enrollTypes) {
    ASSERT_TRUE(actions.count(action)) << action;
    EXPECT_EQ(actions[action][1], type) << action;
    EXPECT_EQ(actions[action][3], action) << action;
  }
  for (const auto& [action, row] : actions) {
    for (const std::string& field : row)
      EXPECT_EQ(field.find("ENROLLCODE"), std::string::npos) << action;
  }

  std::map<std::string, std::string> properties;
  for (const auto& row : rows(package_, "Property")) properties[row[0]] = row.size() > 1 ? row[1] : "";
  EXPECT_EQ(properties["MsiHiddenProperties"], "ENROLLCODE");
  EXPECT_EQ(properties["ProductVersion"], std::string(core::kProductVersion));
  EXPECT_EQ(properties["ProductName"], "Mossgate Client");
  EXPECT_EQ(properties["ARPPRODUCTICON"], "mossgate.ico");
  EXPECT_EQ(properties["ARPURLINFOABOUT"], "https://localhost:17443");  // the test build's endpoint
  EXPECT_EQ(properties["ARPHELPLINK"], "http://127.0.0.1:17789/");
  EXPECT_FALSE(properties.count("ENROLLCODE")) << "a code must come from the command line only";

  // A downgrade is refused, with a message that says why.
  auto conditions = rows(package_, "LaunchCondition");
  EXPECT_TRUE(std::any_of(conditions.begin(), conditions.end(), [](const std::vector<std::string>& row) {
    return row.size() == 2 && row[0] == "NOT WIX_DOWNGRADE_DETECTED" &&
           row[1] ==
               "A newer version of Mossgate Client is already installed. Remove it first to install "
               "this "
               "older version.";
  })) << ::testing::PrintToString(conditions);
  // Windows 10 or later: their build number, which AppSearch reads.
  EXPECT_TRUE(std::any_of(conditions.begin(), conditions.end(), [](const std::vector<std::string>& row) {
    return row.size() == 2 && row[0] == "Installed OR MOSSGATEWINDOWSBUILD >= 10240" &&
           row[1] == "Mossgate Client needs Windows 10 or later.";
  })) << ::testing::PrintToString(conditions);
  std::map<std::string, std::string> searches;  // property: key|name|type
  std::map<std::string, std::string> locators;
  for (const auto& row : rows(package_, "RegLocator"))
    locators[row[0]] = row[1] + "|" + row[2] + "|" + row[3] + "|" + row[4];
  for (const auto& row : rows(package_, "AppSearch")) searches[row[0]] = locators[row[1]];
  EXPECT_EQ(searches["MOSSGATEWINDOWSBUILD"],
            R"(2|SOFTWARE\Microsoft\Windows NT\CurrentVersion|CurrentBuildNumber|18)");
  // An upgrade installs into the folder the installed version remembered.
  EXPECT_EQ(searches["INSTALLDIR"], R"(2|Software\Mossgate\Client|InstallDir|18)");
  EXPECT_EQ(searches["MOSSGATECURRENTPRODUCT"], R"(2|Software\Mossgate\Client|ProductCode|18)");

  // Every version up to this one is replaced, this one included (256 + 512); a newer one
  // is only detected (2), which the launch condition above refuses.
  std::set<std::string> upgrades;
  for (const auto& row : rows(package_, "Upgrade"))
    upgrades.insert(row[1] + "|" + row[2] + "|" + row[4] + "|" + row[6]);
  const std::string version(core::kProductVersion);
  EXPECT_EQ(upgrades, (std::set<std::string>{"0.0.0|" + version + "|768|WIX_UPGRADE_DETECTED",
                                             version + "||2|WIX_DOWNGRADE_DETECTED"}));
}

TEST_F(PackageTables, FilesScriptsAndRegistry) {
  std::set<std::string> files;
  for (const auto& row : rows(package_, "File")) files.insert(row[2]);
  std::set<std::string> wanted = {"mossgate-client.exe", "frpc.exe", "frp-LICENSE.txt", "ENROLL.txt"};
  // Every script Windows runs, and only those: the Linux back-end stays out.
  for (const auto& entry : fs::directory_iterator(fs::path(MOSSGATE_SOURCE_DIR) / "src/scripts")) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".ps1") && name.find(".Linux.") == std::string::npos) wanted.insert(name);
  }
  EXPECT_EQ(files, wanted);

  std::set<std::string> registry;
  for (const auto& row : rows(package_, "Registry"))
    registry.insert(row[2] + "|" + row[3] + "|" + row[4]);
  EXPECT_TRUE(registry.count(
      R"(Software\Classes\mossgate-ssh-settings\shell\open\command||"[#ClientExe]" open-ssh-settings)"));
  EXPECT_TRUE(registry.count(R"(Software\Classes\mossgate-ssh-settings|URL Protocol|)"));
  EXPECT_TRUE(registry.count(
      R"(SYSTEM\CurrentControlSet\Services\EventLog\Application\Mossgate Client|EventMessageFile|[#ClientExe])"));
  EXPECT_TRUE(registry.count(R"(Software\Mossgate\Client|InstallDir|[INSTALLDIR])"));
  EXPECT_TRUE(registry.count(R"(Software\Mossgate\Client|ProductCode|[ProductCode])"));
}

}  // namespace
}  // namespace mossgate::testing
