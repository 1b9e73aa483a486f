// A log file a privileged service appends to: what a user could have put at its name or
// at its folder (a link to a file or folder elsewhere, a second name for another file, a
// FIFO) is refused, and what it leads to is left as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "fixtures/temp_dir.h"
#include "platform/file_system.h"
#include "platform/rotating_log.h"

namespace mossgate::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OpenForAppend, CreatesAndAppendsToARegularFile) {
  TempDir dir;
  auto created = openForAppend(dir.path() / "svc.log");
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->size, 0u);
  ASSERT_TRUE(created->file->write("one\n").ok());
  ASSERT_TRUE(created->file->close().ok());
  auto again = openForAppend(dir.path() / "svc.log");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size, 4u);
  ASSERT_TRUE(again->file->write("two\n").ok());
  again->file.reset();
  EXPECT_EQ(contentOf(dir.path() / "svc.log"), "one\ntwo\n");
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "svc.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(OpenForAppend, RefusesWhatLeadsElsewhere) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& logs, const fs::path& elsewhere)> prepare;
  };
  const std::vector<Case> cases = {
      {"a link at the name",
       [](const fs::path& logs, const fs::path& elsewhere) {
         fs::create_directory(logs);
         fs::create_symlink(elsewhere / "victim", logs / "svc.log");
       }},
      {"a dangling link at the name",
       [](const fs::path& logs, const fs::path& elsewhere) {
         fs::create_directory(logs);
         fs::create_symlink(elsewhere / "made-by-the-service", logs / "svc.log");
       }},
      {"the folder a link",
       [](const fs::path& logs, const fs::path& elsewhere) { fs::create_symlink(elsewhere, logs); }},
      {"a second name of another file",
       [](const fs::path& logs, const fs::path& elsewhere) {
         fs::create_directory(logs);
         fs::create_hard_link(elsewhere / "victim", logs / "svc.log");
       }},
      {"a FIFO",
       [](const fs::path& logs, const fs::path&) {
         fs::create_directory(logs);
         ASSERT_EQ(::mkfifo((logs / "svc.log").c_str(), 0600), 0);
       }},
      {"a folder",
       [](const fs::path& logs, const fs::path&) { fs::create_directories(logs / "svc.log"); }},
  };
  for (const Case& c : cases) {
    TempDir root;
    const fs::path logs = root.path() / "logs", elsewhere = root.path() / "elsewhere";
    fs::create_directory(elsewhere);
    std::ofstream(elsewhere / "victim") << "untouched";
    c.prepare(logs, elsewhere);
    EXPECT_FALSE(openForAppend(logs / "svc.log").ok()) << c.what;
    RotatingLog log(logs, "svc", {.maxBytes = 100, .keptFiles = 5});
    EXPECT_FALSE(log.write("a line\n").ok()) << c.what;
    EXPECT_EQ(contentOf(elsewhere / "victim"), "untouched") << c.what;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(elsewhere))
      names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ::testing::ElementsAre("victim")) << c.what << ": nothing made there";
  }
}

}  // namespace
}  // namespace mossgate::platform
