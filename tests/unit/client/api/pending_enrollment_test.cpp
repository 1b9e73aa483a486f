// The one-time code that waits for the management server: its file, the waits between
// attempts, and what the service does at its start when no server answers. Built for
// Linux and for Windows (under Wine); the paths with a server are in
// install_enrollment_test.cpp.
#include "client/api/pending_enrollment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "client/api/credentials.h"
#include "fixtures/file_text.h"
#include "fixtures/temp_dir.h"
#include "core/manual_clock.h"
#include "core/path_text.h"
#include "platform/access_list.h"

namespace mossgate::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A usable device.json: 24 and 64 bytes.
const std::string kDeviceFileText =
    "{\n  \"id\": \"" + std::string(24, 'i') + "\",\n  \"token\": \"" + std::string(64, 't') + "\"\n}";

Options optionsFor(const fs::path& data) {
  Options options;
  options.data = core::pathText(data);
  // Nothing listens on port 1 of the loopback address: every attempt is refused at once.
  options.server = "https://127.0.0.1:1";
  return options;
}

TEST(PendingEnrollment, TheFileKeepsCodeAndAliasUntilRemoved) {
  testing::TempDir dir;
  auto none = loadPendingEnrollment(dir.path());
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(savePendingEnrollment(dir.path(), {"CODE \"7\"", "lab pc"}).ok());
  EXPECT_EQ(pendingEnrollmentPath(dir.path()), dir.path() / "enroll-pending.json");
  auto loaded = loadPendingEnrollment(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->code, "CODE \"7\"");
  EXPECT_EQ((*loaded)->alias, "lab pc");

  ASSERT_TRUE(removePendingEnrollment(dir.path()).ok());
  EXPECT_FALSE(fs::exists(pendingEnrollmentPath(dir.path())));
  EXPECT_TRUE(removePendingEnrollment(dir.path()).ok()) << "a missing file is no error";
}

TEST(PendingEnrollment, AFileThatIsNotOursIsAnError) {
  testing::TempDir dir;
  std::ofstream(pendingEnrollmentPath(dir.path())) << "[\"not a record\"]";
  EXPECT_FALSE(loadPendingEnrollment(dir.path()).ok());
  fs::remove(pendingEnrollmentPath(dir.path()));
  fs::create_directory(pendingEnrollmentPath(dir.path()));
  EXPECT_FALSE(loadPendingEnrollment(dir.path()).ok());
}

TEST(PendingEnrollment, ALinkAtTheNameIsRefused) {
  testing::TempDir dir;
  fs::path elsewhere = dir.path() / "elsewhere.json";
  std::ofstream(elsewhere) << R"({"code":"C","alias":""})";
  std::error_code ec;
  fs::create_symlink(elsewhere, pendingEnrollmentPath(dir.path()), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  EXPECT_FALSE(loadPendingEnrollment(dir.path()).ok());
}

TEST(PendingEnrollment, WaitsDoubleUpToTheLongest) {
  const RetryPolicy standard;
  const RetryPolicy small{1000ms, 3000ms};
  struct Case {
    const RetryPolicy& policy;
    unsigned failures;
    std::chrono::milliseconds wanted;
  };
  const std::vector<Case> cases = {
      {standard, 0, 0ms},  {standard, 1, 5s},   {standard, 2, 10s},  {standard, 3, 20s},
      {standard, 6, 160s}, {standard, 7, 300s}, {standard, 8, 300s}, {standard, 4000000, 300s},
      {small, 1, 1000ms},  {small, 2, 2000ms},  {small, 3, 3000ms},  {small, 30, 3000ms},
  };
  for (const Case& c : cases) EXPECT_EQ(c.policy.delayAfter(c.failures), c.wanted) << c.failures;
}

TEST(PendingEnrollment, NothingWaitingIsNothingToDo) {
  testing::TempDir dir;
  int reports = 0;
  core::Status st =
      enrollPendingAtStart(core::Context::background(), optionsFor(dir.path()), RetryPolicy{},
                           [&](PendingProgress, const std::string&) { ++reports; });
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(reports, 0);
}

TEST(PendingEnrollment, AnEnrolledDeviceDropsTheWaitingCode) {
  testing::TempDir dir;
  testing::writeText(dir.path() / std::string(kDeviceFile), kDeviceFileText);
  ASSERT_TRUE(savePendingEnrollment(dir.path(), {"CODE", ""}).ok());
  int reports = 0;
  core::Status st =
      enrollPendingAtStart(core::Context::background(), optionsFor(dir.path()), RetryPolicy{},
                           [&](PendingProgress, const std::string&) { ++reports; });
  EXPECT_TRUE(st.ok());
  EXPECT_FALSE(fs::exists(pendingEnrollmentPath(dir.path())));
  EXPECT_EQ(testing::contentOf(dir.path() / std::string(kDeviceFile)), kDeviceFileText);
  EXPECT_EQ(reports, 0);
}

// No server: tried again and again, one waiting report, until the context ends; the code
// stays for the next start.
TEST(PendingEnrollment, WithoutAServerItTriesUntilTheContextEnds) {
  testing::TempDir dir;
  // Private as the installation leaves it (Windows): else enroll refuses the directory.
  core::Status protectedDir = platform::protectTree(dir.path(), platform::stateTreeAccess());
  ASSERT_TRUE(protectedDir.ok()) << protectedDir.error().message();
  ASSERT_TRUE(savePendingEnrollment(dir.path(), {"CODE", "lab"}).ok());
  std::vector<std::pair<PendingProgress, std::string>> reports;
  // The service's own waits (5 s, doubling to 5 min) for an hour, in virtual time: each
  // pause between attempts is moved past as soon as the service sits in it.
  auto clock = std::make_shared<core::ManualClock>();
  core::Context ctx = core::Context::background(clock).withTimeout(1h);
  core::Status st;
  std::atomic<bool> ended{false};
  std::thread service([&] {
    st = enrollPendingAtStart(ctx, optionsFor(dir.path()), RetryPolicy{},
                              [&](PendingProgress p, const std::string& line) {
                                reports.push_back({p, line});
                              });
    ended = true;
  });
  int pauses = 0;
  while (!ended) {
    if (!clock->waitForSleepers(1, 100ms)) continue;
    ++pauses;
    clock->advance(*clock->nextCall() - clock->now());
  }
  service.join();
  // 5, 10, 20, 40, 80, 160 s, then 5 min each: 6 + 11 pauses fill the hour's 3600 s
  // (the last one cut short by the deadline).
  EXPECT_EQ(pauses, 17);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(core::isError(st.error(), core::errDeadlineExceeded)) << st.error().message();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, PendingProgress::kWaiting);
  EXPECT_EQ(reports[0].second.rfind(std::string(kEnrollmentWaits), 0), 0u) << reports[0].second;
  EXPECT_EQ(reports[0].second.find("CODE"), std::string::npos);
  EXPECT_TRUE(fs::exists(pendingEnrollmentPath(dir.path())));
  EXPECT_FALSE(fs::exists(dir.path() / std::string(kDeviceFile)));
}

}  // namespace
}  // namespace mossgate::client
