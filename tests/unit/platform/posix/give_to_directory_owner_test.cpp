// giveToDirectoryOwner: a file root wrote into another account's directory becomes that
// account's; nothing else changes hands.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures/temp_dir.h"
#include "platform/file_system.h"

namespace mossgate::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// User and group are compared as one value, so a case fails when either of the two is wrong.
struct Owner {
  uid_t uid;
  gid_t gid;
  bool operator==(const Owner&) const = default;
};

Owner ownerOf(const fs::path& path) {
  struct stat info {};
  // lstat reports on a link itself, which the link test needs to tell the link's owner from its
  // target's. A path that cannot be read gives -1 for both ids, so a missing file is not mistaken
  // for root's 0 and 0.
  if (::lstat(path.c_str(), &info) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  return {info.st_uid, info.st_gid};
}

TEST(GiveToDirectoryOwner, TheFileTakesTheDirectorysOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: changes a file's owner";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const Owner root{0, 0};
  const Owner other{nobody->pw_uid, nobody->pw_gid};
  struct Case {
    const char* what;
    Owner directory;
    Owner file;
    Owner after;
  };
  const Case cases[] = {
      {"root's file in another account's directory", other, root, other},
      {"root's file in root's directory", root, root, root},
      {"the account's file in its directory", other, other, other},
  };
  // Each case gets a fresh directory, so no ownership carries over from the case before.
  for (const Case& c : cases) {
    TempDir dir;
    fs::path file = dir.path() / "device.json";
    std::ofstream(file) << "{}";
    ASSERT_EQ(::chown(dir.path().c_str(), c.directory.uid, c.directory.gid), 0);
    // Set explicitly because a file this test creates belongs to root, while the third case starts
    // with one that is already the account's.
    ASSERT_EQ(::chown(file.c_str(), c.file.uid, c.file.gid), 0);
    ASSERT_TRUE(giveToDirectoryOwner(file).ok()) << c.what;
    EXPECT_EQ(ownerOf(file), c.after) << c.what;
  }
}

// A link put where the file was expected is handed over itself; what it names is not.
TEST(GiveToDirectoryOwner, ALinkIsHandedOverWithoutWhatItNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: changes a file's owner";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir dir, elsewhere;
  fs::path target = elsewhere.path() / "shadow";
  std::ofstream(target) << "secret";
  fs::path link = dir.path() / "device.json";
  fs::create_symlink(target, link);
  // Only the directory changes hands here; the link and its target are still root's, so a new
  // owner on the link can come only from the call below.
  ASSERT_EQ(::chown(dir.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_TRUE(giveToDirectoryOwner(link).ok());
  EXPECT_EQ(ownerOf(link), (Owner{nobody->pw_uid, nobody->pw_gid}));
  EXPECT_EQ(ownerOf(target), (Owner{0, 0}));
}

TEST(GiveToDirectoryOwner, AMissingFileIsAnErrorNamingIt) {
  TempDir dir;
  fs::path missing = dir.path() / "device.json";
  core::Status st = giveToDirectoryOwner(missing);
  // Without root the call succeeds even though the path is missing, so the error and its text are
  // checked under root alone.
  if (::geteuid() != 0) {
    EXPECT_TRUE(st.ok()) << "only root hands files over; others change nothing";
    return;
  }
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find(missing.string()), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace mossgate::platform
