// Context: cancellation, deadlines and their propagation through the tree.
#include "core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using qv::Context;
using qv::ErrorKind;

// A default-constructed context is the root of a tree: it has no deadline and no error. Here
// waitFor returns false because the time ran out before the context ended.
TEST(Context, BackgroundNeverEnds) {
    Context ctx;
    EXPECT_FALSE(ctx.done());
    EXPECT_FALSE(ctx.err());
    EXPECT_FALSE(ctx.deadline());
    EXPECT_FALSE(ctx.waitFor(1ms));
}

TEST(Context, CancelEndsChildrenButNotParent) {
    Context parent = Context::withCancel(Context());
    Context child = Context::withCancel(parent);
    // The hour-long limit cannot expire during the test, so the Cancelled kind read below must
    // have come down from the cancelled child.
    Context grandchild = Context::withTimeout(child, 1h);
    child.cancel();
    EXPECT_TRUE(child.done());
    EXPECT_TRUE(grandchild.done());
    EXPECT_FALSE(parent.done());
    ASSERT_TRUE(grandchild.err());
    EXPECT_EQ(grandchild.err()->kind(), ErrorKind::Cancelled);
}

TEST(Context, DeadlineExpiresAsItsOwnKindAndWakesWaiters) {
    Context ctx = Context::withTimeout(Context(), 30ms);
    Context child = Context::withCancel(ctx);
    // The wait is on the child, which has no limit of its own. It ends through the parent's 30 ms
    // deadline and reports the parent's kind, not Cancelled.
    EXPECT_TRUE(child.waitFor(5s));
    ASSERT_TRUE(child.err());
    EXPECT_EQ(child.err()->kind(), ErrorKind::DeadlineExpired);
    EXPECT_TRUE(child.err()->is(ErrorKind::DeadlineExpired));
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
    Context parent = Context::withTimeout(Context(), 1s);
    Context later = Context::withTimeout(parent, 1h);
    Context earlier = Context::withTimeout(parent, 10ms);
    // A child can shorten the inherited limit but not extend it: one hour under a one-second
    // parent gives exactly the parent's time point.
    EXPECT_EQ(later.deadline(), parent.deadline());
    EXPECT_LT(*earlier.deadline(), *parent.deadline());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
    // A negative timeout puts the deadline in the past, so the context is over without any
    // waiting.
    Context parent = Context::withTimeout(Context(), -1s);
    EXPECT_TRUE(parent.done());
    Context child = Context::withCancel(parent);
    ASSERT_TRUE(child.err());
    EXPECT_EQ(child.err()->kind(), ErrorKind::DeadlineExpired);
}

TEST(Context, OnDoneRunsOnceAndNotAfterUnregistering) {
    Context ctx = Context::withCancel(Context());
    std::atomic<int> calls{0}, dropped{0};
    auto kept = ctx.onDone([&] { ++calls; });
    {
        // The registration lasts as long as the returned handle. This one dies with the block,
        // before the cancel, so its callback must not run.
        auto gone = ctx.onDone([&] { ++dropped; });
    }
    // Two threads cancel at once to show that the callback still runs a single time.
    std::thread t([&] { ctx.cancel(); });
    ctx.cancel();
    t.join();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(dropped, 0);
    int late = 0;
    // On a context that has already ended, the callback runs inside onDone itself, so a plain int
    // is enough.
    auto after = ctx.onDone([&] { ++late; });
    EXPECT_EQ(late, 1);
}
