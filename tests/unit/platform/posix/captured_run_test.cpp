#include "platform/captured_run.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures/wait_until.h"

namespace mossgate::platform {
namespace {

using namespace std::chrono_literals;

CaptureOptions given(std::string input, bool withErrors = false) {
  CaptureOptions options;
  options.input = std::move(input);
  options.withErrors = withErrors;
  return options;
}

// Running, not merely a zombie that no one has reaped yet; a SIGKILL sent a moment ago
// is given up to two seconds to land.
bool alive(pid_t pid) {
  auto gone = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
  };
  return !mossgate::testing::waitUntil(gone, 2s, 20ms);
}

// Pids a script printed, one per line before anything else.
std::vector<pid_t> pidsIn(const std::string& output) {
  std::vector<pid_t> pids;
  std::istringstream lines(output);
  for (long pid; lines >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

TEST(CapturedRun, FeedsInputAndCollectsOutput) {
  struct Case {
    const char* script;
    CaptureOptions options;
    std::string output;
    std::string error;
  };
  const Case cases[] = {
      {"cat", given("null"), "null", ""},
      {"cat; echo oops >&2; exit 3", given("{\"a\":1}\n"), "{\"a\":1}\n", "exit status 3"},
      {"echo out; echo err >&2", given("", true), "out\nerr\n", ""},
      {"echo out; echo err >&2", given(""), "out\n", ""},
      // A program that never reads a large input: no SIGPIPE for us.
      {"exit 0", given(std::string(1 << 20, 'x')), "", ""},
      {"kill -9 $$", given(""), "", "signal: killed"},
  };
  for (const Case& c : cases) {
    auto run = runCaptured(core::Context::background(), "/bin/sh", {"-c", c.script}, c.options);
    ASSERT_TRUE(run.ok()) << run.error().message();
    EXPECT_EQ(run->output, c.output) << c.script;
    EXPECT_EQ(run->ended.error().message(), c.error) << c.script;
  }
  EXPECT_FALSE(runCaptured(core::Context::background(), "/nonexistent/pwsh", {}, {}).ok());
}

TEST(CapturedRun, TheLimitEndsEverythingTheProgramStarted) {
  auto ctx = core::Context::background().withTimeout(500ms);
  auto run = runCaptured(ctx, "/bin/sh", {"-c", "sleep 30 & echo $!; echo $$; wait"}, {});
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(core::isError(run->ended.error(), core::errDeadlineExceeded))
      << run->ended.error().message();
  auto pids = pidsIn(run->output);
  ASSERT_EQ(pids.size(), 2u) << run->output;
  for (pid_t pid : pids) EXPECT_FALSE(alive(pid)) << pid;

  auto cancelled = core::Context::background().withCancel();
  cancelled.cancel();
  auto never = runCaptured(cancelled, "/bin/sh", {"-c", "exit 0"}, {});
  ASSERT_TRUE(never.ok());
  EXPECT_TRUE(core::isError(never->ended.error(), core::errCanceled));
}

TEST(CapturedRun, WhatOutlivesTheProgramCannotHoldItsOutput) {
  // A child left behind holding the pipe is ended with the group; one that left the group
  // is waited for only briefly.
  auto run = runCaptured(core::Context::background(), "/bin/sh",
                         {"-c",
                          "sleep 30 & echo $!; setsid sh -c 'echo $$; exec sleep 30' & sleep 0.2; "
                          "echo done"},
                         {});
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->ended.ok()) << run->ended.error().message();
  auto pids = pidsIn(run->output);
  ASSERT_GE(pids.size(), 2u) << run->output;
  EXPECT_NE(run->output.find("done\n"), std::string::npos);
  EXPECT_FALSE(alive(pids[0]));
  ::kill(pids[1], SIGKILL);  // escaped the group: ours to clean up
}

}  // namespace
}  // namespace mossgate::platform
