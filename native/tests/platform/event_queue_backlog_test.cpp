#include "platform/event_queue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace pelmora {
namespace {

using namespace std::chrono_literals;

// The notices a queue posted to the main loop run while it still exists.
void run_posted_notices() {
    while (g_main_context_iteration(nullptr, FALSE)) {}
}

// Output lines of one source in a row travel as one entry, each line once, in order; any
// other event between them starts a new entry.
TEST(EventQueue, CarriesRunsOfOutputLinesCompactly) {
    EventQueue queue([](const std::string&) {});
    queue.emit_line("cmd-output", "a", "stdout", "uno");
    queue.emit_line("cmd-output", "a", "stdout", "d\"ue");
    queue.emit_line("cmd-output", "a", "stderr", "tre");
    queue.emit("cmd-exit", Json{{"id", "b"}, {"code", 0}});
    queue.emit_line("mcp-line", "s#1", "", "{}");
    queue.emit_line("mcp-line", "s#1", "", "");
    Json batch = Json::parse(queue.take_batch());
    EXPECT_EQ(batch, Json::parse(R"([
        ["cmd-output", {"id": "a", "stream": "stdout"}, ["uno", "d\"ue"]],
        ["cmd-output", {"id": "a", "stream": "stderr"}, ["tre"]],
        ["cmd-exit", {"id": "b", "code": 0}],
        ["mcp-line", {"id": "s#1"}, ["{}", ""]]
    ])"));
    EXPECT_EQ(queue.take_batch(), "[]");
    run_posted_notices();
}

// A reader waits while the page is more than the limit behind, and goes on once the page
// has taken what waits; nothing is dropped.
TEST(EventQueue, ReadersWaitWhileThePageIsBehind) {
    EventQueue queue([](const std::string&) {});
    std::atomic<int> written{0};
    const std::string line(1000, 'x');
    const int lines = static_cast<int>(EventQueue::kBacklogLimit / line.size()) * 3;
    std::thread reader([&] {
        for (int i = 0; i < lines; ++i) {
            queue.wait_for_room();
            queue.emit_line("cmd-output", "f", "stdout", line);
            ++written;
        }
    });
    std::this_thread::sleep_for(200ms);
    int before = written.load();
    EXPECT_LT(before, lines);
    EXPECT_LE(static_cast<std::size_t>(before) * line.size(), EventQueue::kBacklogLimit + 2 * line.size());
    std::size_t taken = 0;
    while (written.load() < lines || taken < static_cast<std::size_t>(lines)) {
        Json batch = Json::parse(queue.take_batch());
        for (const auto& entry : batch) taken += entry[2].size();
        std::this_thread::sleep_for(5ms);
    }
    reader.join();
    EXPECT_EQ(taken, static_cast<std::size_t>(lines));
    run_posted_notices();
}

}  // namespace
}  // namespace pelmora
