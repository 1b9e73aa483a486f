// open-ui of the Windows program under Wine: the key from the profile folder Wine gives
// as USERPROFILE, and ShellExecuteW, which Wine's browser helper passes on to the
// Linux desktop's xdg-open; a fake one on PATH records the address.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "fixtures/file_text.h"
#include "fixtures/program_run.h"
#include "fixtures/ssh_key_text.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait_until.h"
#include "fixtures/wine.h"
#include "platform/system_info.h"

namespace mossgate::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WindowsOpenUI, HandsTheAddressWithTheProfilesKeyToTheShell) {
  auto build = findWindowsBuild();
  if (!build.ok()) GTEST_SKIP() << build.error().message();

  TempDir work;
  fs::path record = work.path() / "record";
  fs::path opener = work.path() / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << record.string() << "\"\n";
  fs::permissions(opener, fs::perms::owner_all);

  // Wine sets USERPROFILE to the prefix's folder for the Linux user, whatever the
  // environment says.
  std::string user = platform::environmentVariable("USER").value_or("root");
  fs::path ssh =
      fs::path(*platform::environmentVariable("WINEPREFIX")) / "drive_c" / "users" / user / ".ssh";
  fs::create_directories(ssh);
  fs::path key = ssh / "id_ed25519";
  fs::remove(key);
  fs::remove(key.string() + ".pub");
  ProgramRun made = runProgram("/usr/bin/ssh-keygen",
                               {"-q", "-t", "ed25519", "-N", "", "-C", "ops@desk", "-f", key.string()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  std::string line = contentOf(key.string() + ".pub");
  std::string expected = "http://127.0.0.1:17789/#operator-key=" + fragmentKey(line.substr(0, 80));

  std::string path = work.path().string() + ":" + platform::environmentVariable("PATH").value_or("");
  ProgramRun r = runProgram(kWine64, {windowsPath(build->client), "open-ui"}, "", {{"PATH", path}});
  fs::remove(key);
  fs::remove(key.string() + ".pub");
  ASSERT_EQ(r.exitCode, 0) << r.err;

  // The shell hands the address on after ShellExecuteW has returned; the recorder writes
  // its one line, which ends with a line feed.
  waitUntil(
      [&] {
        std::string recorded = contentOf(record);
        return !recorded.empty() && recorded.back() == '\n';
      },
      60s, 100ms);
  EXPECT_EQ(contentOf(record), expected + "\n");
}

}  // namespace
}  // namespace mossgate::testing
