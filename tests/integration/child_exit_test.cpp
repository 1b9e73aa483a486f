// Waiting for a child of the test on its end: one that ended (and whose SIGCHLD went by)
// before the wait began is seen at once, with its exit status, not after the timeout.
#include <gtest/gtest.h>

#define BOOST_PROCESS_USE_STD_FS 1
#include <boost/process.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "fixtures/child_exit.h"
#include "fixtures/child_of_test.h"
#include "fixtures/processes.h"

namespace mossgate::testing {
namespace {

namespace bp = boost::process;
using namespace std::chrono_literals;

TEST(ChildExit, AChildThatEndedBeforeTheWaitIsSeenAtOnce) {
  std::error_code ec;
  bp::child child("/bin/sh", std::vector<std::string>{"-c", "exit 3"},
                  bp::std_in<bp::null, bp::std_out> bp::null, childOfTest, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(waitUntilGone(static_cast<long>(child.id()), 20s));  // a zombie now, not yet reaped

  // A wait for SIGCHLD alone would sleep this out in full: the signal has come and gone.
  constexpr auto kTimeout = 60s;
  auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(endsWithin(child, kTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, kTimeout);
  EXPECT_EQ(child.exit_code(), 3);
  EXPECT_TRUE(endsWithin(child, 0ms));  // and once reaped, it stays ended
}

TEST(ChildExit, AChildThatRunsOnIsNotSeenEnded) {
  std::error_code ec;
  bp::child child("/bin/sleep", std::vector<std::string>{"600"}, bp::std_in < bp::null, childOfTest, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_FALSE(endsWithin(child, 100ms));
  child.terminate(ec);
}

}  // namespace
}  // namespace mossgate::testing
