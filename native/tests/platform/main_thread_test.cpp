#include "platform/main_thread.h"

#include <glib.h>

#include <gtest/gtest.h>

#include <thread>

namespace pelmora {
namespace {

// Between the loop's runs (before it starts, and on the way out after it has ended) nobody
// owns the main context: a task posted by a worker must still wait for the main thread
// rather than run on the worker, which may not touch WebKit or GTK.
TEST(PostToMain, TaskFromAWorkerRunsOnTheThreadThatRunsTheLoop) {
    bool ran = false;
    std::thread::id ran_on;
    std::thread([&] {
        post_to_main([&] {
            ran = true;
            ran_on = std::this_thread::get_id();
        });
    }).join();
    EXPECT_FALSE(ran);

    while (g_main_context_iteration(nullptr, FALSE)) {}
    EXPECT_TRUE(ran);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// Once the loop has ended for good, a worker waiting for the main thread is let go (so the
// program's owners can join it at exit) and its task, still queued, never runs.
TEST(PostToMain, EndingTheMainThreadReleasesItsWaitersWithoutRunningTheirTasks) {
    bool ran = false;
    std::thread worker([&] { run_on_main_and_wait([&] { ran = true; }); });
    // The worker's task is queued before the end (a wait's post is its first step).
    while (!g_main_context_pending(nullptr)) std::this_thread::yield();
    end_main_thread();
    worker.join();
    while (g_main_context_iteration(nullptr, FALSE)) {}
    EXPECT_FALSE(ran);

    post_to_main([&] { ran = true; });
    while (g_main_context_iteration(nullptr, FALSE)) {}
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pelmora
