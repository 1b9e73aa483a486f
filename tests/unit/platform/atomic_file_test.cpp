#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures/file_text.h"
#include "fixtures/temp_dir.h"
#include "platform/file_system.h"

namespace mossgate::platform {
namespace {

namespace fs = std::filesystem;
using testing::contentOf;
using testing::TempDir;

bool hasTempFiles(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(kTempPrefix, 0) == 0) return true;
  }
  return false;
}

TEST(AtomicFile, WritesExactBytesOwnerOnly) {
  TempDir dir;
  fs::path target = dir.path() / "ca.crt";
  std::string bytes("line\r\n\0binary", 13);
  ASSERT_TRUE(atomicFile(target, bytes, 0600).ok());
  EXPECT_EQ(contentOf(target), bytes);
#ifndef _WIN32  // Windows files take their access rules from the folder, not from a mode
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_FALSE(hasTempFiles(dir.path()));

  ASSERT_TRUE(atomicFile(target, "", 0600).ok());  // replaced as a whole, even by nothing
  EXPECT_EQ(contentOf(target), "");
}

TEST(AtomicFile, FailureLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  // The target is a directory that cannot be replaced: the rename fails.
  fs::path target = dir.path() / "frpc.toml";
  fs::create_directory(target);
  std::ofstream(target / "keep") << "previous";
  core::Status st = atomicFile(target, "new", 0600);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(contentOf(target / "keep"), "previous");
  EXPECT_FALSE(hasTempFiles(dir.path()));

  // The directory does not exist: nothing can be created.
  core::Status missing = atomicFile(dir.path() / "absent" / "device.json", "x", 0600);
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message(), "");
}

TEST(AtomicFile, ConcurrentReaderSeesOldOrNewNeverAMixture) {
  TempDir dir;
  fs::path target = dir.path() / "state.json";
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  ASSERT_TRUE(atomicFile(target, a, 0600).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> mixtures{0};
  std::thread reader([&] {
    while (!stop) {
      auto content = readRegularFile(target, 1 << 20, FinalLink::kFollow);
      if (!content.ok() || (*content != a && *content != b)) ++mixtures;
      // A reader that never lets go of the file would starve the writers on Windows,
      // which cannot replace a file while it is open (they retry for two seconds).
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread writerA([&] {
    for (int i = 0; i < 100; ++i) {
      core::Status st = atomicFile(target, a, 0600);
      EXPECT_TRUE(st.ok()) << st.error().message();
    }
  });
  std::thread writerB([&] {
    for (int i = 0; i < 100; ++i) {
      core::Status st = atomicFile(target, b, 0600);
      EXPECT_TRUE(st.ok()) << st.error().message();
    }
  });
  writerA.join();
  writerB.join();
  stop = true;
  reader.join();
  EXPECT_EQ(mixtures, 0);
  EXPECT_FALSE(hasTempFiles(dir.path()));
}

// What a process killed mid-write leaves is removed at the next start; nothing that
// merely looks like it is.
TEST(AtomicFile, LeftoverTemporariesAreRemovedAndNothingElse) {
  TempDir dir;
  for (const char* name :
       {".frp-1", ".frp-918273645012", "device.json", ".frp-12a", ".frp-", ".frpc-12", "x.frp-12"}) {
    testing::writeText(dir.path() / name, "{}");
  }
  fs::create_directory(dir.path() / ".frp-77");
  std::error_code noLinks;  // Wine may not make links: the case is then left out
  fs::create_symlink(dir.path() / "device.json", dir.path() / ".frp-78", noLinks);
  removeAtomicLeftovers(dir.path());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {".frp-",    ".frp-12a",    ".frp-77",
                                       ".frpc-12", "device.json", "x.frp-12"};
  if (!noLinks) expected.insert(expected.begin() + 3, ".frp-78");
  EXPECT_EQ(left, expected);
  removeAtomicLeftovers(dir.path() / "absent");  // no folder: nothing to do, no failure
}

}  // namespace
}  // namespace mossgate::platform
