// The task group: waiting for its tasks means waiting for their threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/task_group.hpp"

using namespace std::chrono_literals;

// Once wait() returns, every task's thread is over, its thread-local destructors included: the
// SSH library's crypto keeps per-thread state there, and a process that ended before them lost
// it as a leak.
TEST(TaskGroup, WaitOutlastsTheThreadsOfTheTasks) {
    static std::atomic<int> cleaned{0};
    struct SlowCleanup {
        ~SlowCleanup() {
            std::this_thread::sleep_for(200ms);
            cleaned.fetch_add(1);
        }
    };
    const auto task = [] {
        thread_local SlowCleanup state;
        (void)&state;
    };
    {
        qv::taskGroup group;
        for (int i = 0; i < 3; ++i)
            group.spawn(task);
        group.wait();
        EXPECT_EQ(cleaned.load(), 3);
        group.spawn(task);
        ASSERT_TRUE(group.waitFor(10s));
        EXPECT_EQ(cleaned.load(), 4);
        group.spawn(task);
    }  // the destructor waits as well
    EXPECT_EQ(cleaned.load(), 5);
}
