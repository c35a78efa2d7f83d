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

}  // namespace
}  // namespace pelmora
