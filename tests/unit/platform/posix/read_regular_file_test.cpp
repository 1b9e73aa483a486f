#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures/temp_dir.h"
#include "platform/file_system.h"

namespace mossgate::platform {
namespace {

using testing::TempDir;

// What a user could put where a small file is expected: none of it is read, and none of
// it blocks (a FIFO without a writer would hang a plain open).
TEST(ReadRegularFile, RefusesFifosDevicesAndLinksWithoutBlocking) {
  TempDir dir;
  auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto toZero = dir.path() / "zero";
  std::filesystem::create_symlink("/dev/zero", toZero);
  auto file = dir.path() / "file";
  std::ofstream(file) << "12345";
  auto toFile = dir.path() / "link";
  std::filesystem::create_symlink(file, toFile);

  for (FinalLink link : {FinalLink::kFollow, FinalLink::kRefuse}) {
    auto fromFifo = readRegularFile(fifo, 64, link);
    ASSERT_FALSE(fromFifo.ok());
    EXPECT_NE(fromFifo.error().message().find(fifo.string()), std::string::npos);
    EXPECT_FALSE(readRegularFile(toZero, 64, link).ok());
    EXPECT_FALSE(readRegularFile(dir.path(), 64, link).ok());
    EXPECT_FALSE(readRegularFile(dir.path() / "missing", 64, link).ok());
  }
  EXPECT_EQ(readRegularFile(toFile, 64, FinalLink::kFollow).value(), "12345");
  EXPECT_FALSE(readRegularFile(toFile, 64, FinalLink::kRefuse).ok());
  EXPECT_EQ(readRegularFile(file, 5, FinalLink::kRefuse).value(), "12345");
  EXPECT_FALSE(readRegularFile(file, 4, FinalLink::kRefuse).ok());
}

// A file larger than its size said when it was opened (files in /proc say 0) is read up
// to the limit and refused past it, however it grew.
TEST(ReadRegularFile, AFileThatOutgrowsItsSizeIsHeldToTheLimit) {
  const std::filesystem::path status = "/proc/self/status";
  auto whole = readRegularFile(status, 64 * 1024, FinalLink::kFollow);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(whole->rfind("Name:", 0), 0u);
  EXPECT_NE(whole->find("VmRSS:"), std::string::npos) << "read whole, past the first buffer";
  auto small = readRegularFile(status, 64, FinalLink::kFollow);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().message(), status.string() + " is larger than 64 bytes");
}

}  // namespace
}  // namespace mossgate::platform
