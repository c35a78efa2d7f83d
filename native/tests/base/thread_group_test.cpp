#include "base/thread_group.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/exit_deadline.h"
#include "base/worker_pool.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;

// The group's end stops and joins every thread: one blocked on a pipe nobody writes to
// (through the stop descriptor) and one waiting on its stop token; none outlives it.
TEST(ThreadGroup, EndingStopsAndJoinsThreadsBlockedOnDescriptorsAndTokens) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::atomic<int> ended{0};
    {
        ThreadGroup group;
        ASSERT_TRUE(group.start([&](std::stop_token) {
            EXPECT_FALSE(wait_readable(fds[0], group.stop_fd()));
            ++ended;
        }));
        ASSERT_TRUE(group.start([&](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
            ++ended;
        }));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(ended.load(), 0);
    }
    EXPECT_EQ(ended.load(), 2);
    ::close(fds[0]);
    ::close(fds[1]);
}

// Threads that ended are joined by the next start, so a long-lived group holds only the
// running ones; a stopped group refuses new threads.
TEST(ThreadGroup, StartsJoinEndedThreadsAndAStoppedGroupRefuses) {
    ThreadGroup group;
    std::atomic<int> runs{0};
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(group.start([&](std::stop_token) { ++runs; }));
    group.stop_and_join();
    EXPECT_EQ(runs.load(), 200);
    EXPECT_FALSE(group.start([&](std::stop_token) { ++runs; }));
    EXPECT_EQ(runs.load(), 200);
}

// A pool's end lets the queued tasks finish and joins its workers.
TEST(WorkerPool, EndFinishesQueuedTasksAndJoins) {
    std::atomic<int> done{0};
    {
        WorkerPool pool(2);
        for (int i = 0; i < 10; ++i) {
            pool.submit([&] {
                std::this_thread::sleep_for(5ms);
                ++done;
            });
        }
    }
    EXPECT_EQ(done.load(), 10);
}

// An armed deadline ends a process whose exit hangs, with the armed code; one that is let
// go before its time does nothing.
TEST(ExitDeadline, EndsAHungExitWithItsCodeAndOnlyThen) {
    EXPECT_EXIT(
        {
            ExitDeadline deadline(100ms);
            deadline.arm(7);
            deadline.arm(9);  // the first code holds
            for (;;) std::this_thread::sleep_for(1s);
        },
        testing::ExitedWithCode(7), "");
    auto since = std::chrono::steady_clock::now();
    {
        ExitDeadline deadline(10s);
        deadline.arm(7);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - since, 5s);  // not the 10 s of the deadline
}

}  // namespace
}  // namespace pelmora
