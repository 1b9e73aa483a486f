#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "fixtures/wait_until.h"

namespace mossgate::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ContextTest, CancelEndsTheContextAndItsDescendantsOnly) {
  Context root = Context::background().withCancel();
  Context child = root.withCancel();
  Context grandchild = child.withTimeout(seconds(60));
  Context sibling = root.withCancel();

  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(isError(grandchild.err(), errCanceled));
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());

  root.cancel();
  EXPECT_TRUE(isError(sibling.err(), errCanceled));
  // A child made from an ended context starts ended.
  EXPECT_TRUE(root.withCancel().done());
}

TEST(ContextTest, DeadlineFiresCallbacksWithDeadlineError) {
  Context ctx = Context::background().withTimeout(milliseconds(20));
  Context child = ctx.withTimeout(seconds(60));
  ASSERT_TRUE(child.deadline().has_value());
  EXPECT_EQ(*child.deadline(), *ctx.deadline());  // the earlier deadline wins

  std::atomic<bool> fired{false};
  auto reg = child.onCancel([&] { fired = true; });
  ASSERT_TRUE(child.waitFor(seconds(10)));
  EXPECT_TRUE(isError(child.err(), errDeadlineExceeded));
  // Waiters wake when the context ends; its callbacks run right after, on the ending thread.
  EXPECT_TRUE(mossgate::testing::waitUntil([&] { return fired.load(); }, seconds(1), milliseconds(1)));
  EXPECT_TRUE(Context::background().withTimeout(milliseconds(0)).done());
}

TEST(ContextTest, OnCancelAfterEndRunsAtOnceOnTheCallingThread) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  std::thread::id ranOn;
  auto reg = ctx.onCancel([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(ContextTest, ReleasedRegistrationNeverRuns) {
  Context ctx = Context::background().withCancel();
  bool ran = false;
  {
    auto reg = ctx.onCancel([&] { ran = true; });
  }
  ctx.cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, ReleaseWaitsForACallbackRunningOnAnotherThread) {
  // What the callback holds may need the releasing thread's resources to be destroyed
  // (a timer of that thread's event loop, say): it goes before release() returns too.
  struct Capture {
    explicit Capture(std::atomic<bool>* flag) : destroyed(flag) {}
    std::atomic<bool>* destroyed;
    ~Capture() {
      std::this_thread::sleep_for(milliseconds(30));
      *destroyed = true;
    }
  };
  Context ctx = Context::background().withCancel();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> destroyed{false};
  auto capture = std::make_shared<Capture>(&destroyed);
  auto reg = ctx.onCancel([&, capture] {
    started = true;
    std::this_thread::sleep_for(milliseconds(50));
    finished = true;
  });
  capture.reset();
  std::thread canceller([&] { ctx.cancel(); });
  while (!started) std::this_thread::yield();
  reg.release();  // must not return while the callback still runs or is still held
  EXPECT_TRUE(finished);
  EXPECT_TRUE(destroyed);
  canceller.join();
}

TEST(ContextTest, CallbackMayReleaseItsOwnRegistration) {
  Context ctx = Context::background().withCancel();
  Context::Registration reg;
  bool ran = false;
  reg = ctx.onCancel([&] {
    ran = true;
    reg.release();  // same thread as the firing: no wait, no deadlock
  });
  ctx.cancel();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, PauseElapsesOrEndsEarly) {
  Context ctx = Context::background().withCancel();
  EXPECT_TRUE(pause(ctx, milliseconds(5)));

  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pause(ctx, seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));
  canceller.join();
  EXPECT_FALSE(pause(ctx, seconds(30)));  // already ended: returns at once
}

}  // namespace
}  // namespace mossgate::core
