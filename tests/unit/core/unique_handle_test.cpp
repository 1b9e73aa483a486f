#include "core/unique_handle.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace mossgate::core {
namespace {

// Handles are small numbers; 0 and below are none. Every close is recorded.
std::vector<int> closed;

struct CountedTraits {
  using Value = int;
  static int none() { return 0; }
  static bool valid(int h) { return h > 0; }
  static void close(int h) { closed.push_back(h); }
};
using Handle = UniqueHandle<CountedTraits>;

class UniqueHandleTest : public ::testing::Test {
 protected:
  void SetUp() override { closed.clear(); }
};

TEST_F(UniqueHandleTest, ClosesWhatItOwnsExactlyOnceOnEveryWayOut) {
  {
    Handle a(1);
    Handle b(std::move(a));  // moved: only b closes it
    Handle c(2);
    c = std::move(b);  // c's own handle is closed first
    EXPECT_FALSE(a);
    EXPECT_EQ(c.get(), 1);
  }
  EXPECT_EQ(closed, (std::vector<int>{2, 1}));
}

TEST_F(UniqueHandleTest, AValueThatIsNoHandleIsHeldAsNoneAndNeverClosed) {
  {
    Handle failed(-1);  // what a failed open returns
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.get(), 0);
    failed.reset(-5);
    *failed.out() = -1;  // a call that failed through its out-parameter
    EXPECT_FALSE(failed);
  }
  EXPECT_TRUE(closed.empty());
}

TEST_F(UniqueHandleTest, ReleaseHandsItOnAndResetAndOutCloseTheOldOne) {
  Handle h(3);
  EXPECT_EQ(h.release(), 3);
  EXPECT_FALSE(h);
  h.reset(4);
  h.reset(5);
  *h.out() = 6;
  EXPECT_TRUE(h);
  h.reset();
  EXPECT_EQ(closed, (std::vector<int>{4, 5, 6}));
}

}  // namespace
}  // namespace mossgate::core
