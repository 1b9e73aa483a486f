// What root runs must be out of other accounts' reach: real files and folders, handed to
// a real unprivileged account with chown, against checkTrustedPath. Every tree lies
// below the system's temporary folder, so the sticky /tmp is on every path.
#include "platform/trusted_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "fixtures/file_text.h"
#include "fixtures/local_account.h"
#include "fixtures/temp_dir.h"

namespace mossgate::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

void chmodTo(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

TEST(TrustedPath, RefusesWhatAnotherAccountCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing files to another account needs root";
  testing::LocalAccount user;
  if (!user.made()) GTEST_SKIP() << user.failure();
  auto giveToUser = [&](const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), user.uid(), user.gid()), 0) << path;
  };
  const std::string byUser = "owned by uid " + std::to_string(user.uid()) + ", not by root";

  struct Case {
    const char* what;
    // Prepares the tree below `base` (which holds app/Remote-SSH.ps1, all root's, 0755
    // and 0644) and gives the path to check and the entry the refusal names, with why.
    std::function<fs::path(const fs::path& base)> prepare;
    std::string refused;  // "" when trusted; else the part after "<entry> is "
    std::function<fs::path(const fs::path& base)> named;
  };
  const fs::path script = fs::path("app") / "Remote-SSH.ps1";
  auto same = [](const fs::path& rel) { return [rel](const fs::path& base) { return base / rel; }; };
  const Case cases[] = {
      {"root's all the way", [&](const fs::path& b) { return b / script; }, "", nullptr},
      {"a folder its group may write",
       [&](const fs::path& b) {
         chmodTo(b / "app", 0775);
         return b / script;
       },
       "writable by group or others (mode 0775)", same("app")},
      {"a script others may write",
       [&](const fs::path& b) {
         chmodTo(b / script, 0646);
         return b / script;
       },
       "writable by group or others (mode 0646)", same(script)},
      {"a folder on the way owned by another account",
       [&](const fs::path& b) {
         giveToUser(b / "app");
         return b / script;
       },
       byUser, same("app")},
      {"a script owned by another account",
       [&](const fs::path& b) {
         giveToUser(b / script);
         return b / script;
       },
       byUser, same(script)},
      {"another account's link in the chain",
       [&](const fs::path& b) {
         fs::create_directory_symlink(b / "app", b / "link");
         giveToUser(b / "link");
         return b / "link" / "Remote-SSH.ps1";
       },
       "a symbolic link " + byUser, same("link")},
      {"root's link to another account's folder",
       [&](const fs::path& b) {
         fs::create_directory(b / "theirs");
         giveToUser(b / "theirs");
         testing::writeText(b / "theirs" / "Remote-SSH.ps1", "#\n");
         fs::create_directory_symlink(b / "theirs", b / "link");
         return b / "link" / "Remote-SSH.ps1";
       },
       byUser, same("theirs")},
      {"root's relative link to root's folder, through ..",
       [&](const fs::path& b) {
         fs::create_directory(b / "lib");
         fs::create_directory_symlink("../app", b / "lib" / "current");
         return b / "lib" / "current" / "Remote-SSH.ps1";
       },
       "", nullptr},
      {"root's link to a script another account owns",
       [&](const fs::path& b) {
         testing::writeText(b / "theirs.ps1", "#\n");
         giveToUser(b / "theirs.ps1");
         fs::create_symlink(b / "theirs.ps1", b / "app" / "linked.ps1");
         return b / "app" / "linked.ps1";
       },
       byUser, same("theirs.ps1")},
      {"a sticky shared folder holding root's folder",
       [&](const fs::path& b) {
         fs::create_directories(b / "shared" / "app");
         chmodTo(b / "shared", 01777);
         testing::writeText(b / "shared" / script, "#\n");
         return b / "shared" / script;
       },
       "", nullptr},
      {"a sticky shared folder holding another account's folder",
       [&](const fs::path& b) {
         fs::create_directories(b / "shared" / "app");
         chmodTo(b / "shared", 01777);
         testing::writeText(b / "shared" / script, "#\n");
         giveToUser(b / "shared" / "app");
         return b / "shared" / script;
       },
       byUser, [&](const fs::path& b) { return b / "shared" / "app"; }},
      {"a sticky shared folder checked itself",
       [&](const fs::path& b) {
         fs::create_directory(b / "shared");
         chmodTo(b / "shared", 01777);
         return b / "shared";
       },
       "writable by group or others (mode 1777)", same("shared")},
      {"a world-writable folder that is not sticky",
       [&](const fs::path& b) {
         chmodTo(b / "app", 0777);
         return b / script;
       },
       "writable by group or others (mode 0777)", same("app")},
      {"a link that leads to itself",
       [&](const fs::path& b) {
         fs::create_symlink("loop", b / "loop");
         return b / "loop";
       },
       "reached through too many symbolic links", same("loop")},
  };
  for (const Case& c : cases) {
    testing::TempDir base;
    fs::create_directory(base.path() / "app");
    chmodTo(base.path(), 0755);
    chmodTo(base.path() / "app", 0755);
    testing::writeText(base.path() / script, "#\n");
    chmodTo(base.path() / script, 0644);
    fs::path checked = c.prepare(base.path());
    core::Status st = checkTrustedPath(checked);
    if (c.refused.empty()) {
      EXPECT_TRUE(st.ok()) << c.what << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().message(), checked.string() + " is not trusted: " +
                                        c.named(base.path()).string() + " is " + c.refused)
        << c.what;
  }
}

TEST(TrustedPath, AMissingFileIsNamedWithTheSystemsWords) {
  testing::TempDir base;
  core::Status st = checkTrustedPath(base.path() / "absent.ps1");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(),
              HasSubstr((base.path() / "absent.ps1").string() + ": No such file or directory"));
}

}  // namespace
}  // namespace mossgate::platform
