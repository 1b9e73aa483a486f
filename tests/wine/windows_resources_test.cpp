// What the Windows executable carries besides its code, read back as Windows reads it:
// the version resource with the project's version, the icon and the manifest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/version.h"
#include "platform/event_log.h"
#include "fixtures/program_run.h"
#include "fixtures/wine.h"

namespace mossgate::testing {
namespace {

using ::testing::HasSubstr;

TEST(WindowsResources, VersionIconAndManifest) {
  auto build = findWindowsBuild();
  if (!build.ok()) GTEST_SKIP() << build.error().message();
  ProgramRun r =
      runProgram(kWine64, {windowsPath(build->child), "resources", windowsPath(build->client)});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string version(core::kProductVersion);
  EXPECT_THAT(r.out, HasSubstr("file version: " + version + ".0\n"));
  EXPECT_THAT(r.out, HasSubstr("product version: " + version + ".0\n"));
  EXPECT_THAT(r.out, HasSubstr("ProductName: Mossgate Client\n"));
  EXPECT_THAT(r.out, HasSubstr("ProductVersion: " + version + "\n"));
  EXPECT_THAT(r.out, HasSubstr("icon: yes\n"));
  const std::vector<std::string> manifest = {
      R"(level="asInvoker")", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", ">UTF-8</activeCodePage>",
      ">true</longPathAware>", "version=\"" + version + ".0\""};
  for (const std::string& setting : manifest) {
    EXPECT_THAT(r.out, HasSubstr(setting));
  }
}

// The event log's texts, as the event viewer formats them from the message table.
TEST(WindowsResources, TheEventTextsAreInTheMessageTable) {
  auto build = findWindowsBuild();
  if (!build.ok()) GTEST_SKIP() << build.error().message();
  auto text = [&](platform::ServiceEvent event) {
    return runProgram(kWine64,
                      {windowsPath(build->child), "message", windowsPath(build->client),
                       std::to_string(static_cast<unsigned>(event)), "MossgateClient", "it broke"})
        .out;
  };
  EXPECT_EQ(text(platform::ServiceEvent::kStartFailed),
            "The service MossgateClient could not start: it broke\r\n");
  EXPECT_THAT(text(platform::ServiceEvent::kStoppedAfterFailure),
              ::testing::StartsWith("The service MossgateClient stopped after a failure"));
}

}  // namespace
}  // namespace mossgate::testing
