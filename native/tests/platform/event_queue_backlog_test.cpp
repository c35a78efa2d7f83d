#include "platform/event_queue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace pelmora {
namespace {

using namespace std::chrono_literals;

// The notices a queue posted to the main loop run while it still exists.
void run_posted_notices() {
    while (g_main_context_iteration(nullptr, FALSE)) {}
}

// A batch as one JSON value the way the page reads it: each run's count replaced by its lines,
// taken in order from the batch's text and joined by line feeds; every line of the text used.
Json expanded(const EventQueue::Batch& batch) {
    Json records = Json::parse(batch.records);
    std::size_t at = 0;
    for (auto& entry : records) {
        if (entry.size() < 3) continue;
        std::string joined;
        for (std::size_t i = 0, n = entry[2].get<std::size_t>(); i < n; ++i) {
            std::size_t end = batch.lines.find('\n', at);
            if (end == std::string::npos) {
                ADD_FAILURE() << "fewer lines than the records announce";
                return records;
            }
            if (i > 0) joined += '\n';
            joined.append(batch.lines, at, end - at);
            at = end + 1;
        }
        entry[2] = joined;
    }
    EXPECT_EQ(at, batch.lines.size());
    return records;
}

// Output lines of one source in a row travel as one entry, their lines as plain text, each
// line once, in order; any other event between them starts a new entry, and a line that holds
// a line feed or a NUL itself goes as a whole record in its place.
TEST(EventQueue, CarriesRunsOfOutputLinesCompactly) {
    EventQueue queue([](const EventQueue::Batch&) {});
    queue.emit_line("cmd-output", "a", "stdout", "uno");
    const std::string_view more[] = {"d\"ue", "", "tre\\n"};
    queue.emit_lines("cmd-output", "a", "stdout", more);
    // A reader's block of whole lines, handed over as it was read, joins the run too.
    queue.emit_line_text("cmd-output", "a", "stdout", "quattro\ncinque\n", 2);
    queue.emit_line("cmd-output", "a", "stderr", "tre");
    queue.emit("cmd-exit", Json{{"id", "b"}, {"code", 0}});
    queue.emit_line("mcp-line", "s#1", "", "{}");
    queue.emit_line("mcp-line", "s#1", "", "");
    const std::string_view split[] = {"prima", "due\nrighe", "dopo", std::string_view("nul\0!", 5), "a\rb"};
    queue.emit_lines("cmd-output", "c", "stdout", split);
    Json batch = expanded(queue.take_batch());
    EXPECT_EQ(batch, Json::parse(R"([
        ["cmd-output", {"id": "a", "stream": "stdout"}, "uno\nd\"ue\n\ntre\\n\nquattro\ncinque"],
        ["cmd-output", {"id": "a", "stream": "stderr"}, "tre"],
        ["cmd-exit", {"id": "b", "code": 0}],
        ["mcp-line", {"id": "s#1"}, "{}\n"],
        ["cmd-output", {"id": "c", "stream": "stdout"}, "prima"],
        ["cmd-output", {"id": "c", "stream": "stdout", "line": "due\nrighe"}],
        ["cmd-output", {"id": "c", "stream": "stdout"}, "dopo"],
        ["cmd-output", {"id": "c", "stream": "stdout", "line": "nul\u0000!"}],
        ["cmd-output", {"id": "c", "stream": "stdout"}, "a\rb"]
    ])"));
    EXPECT_EQ(queue.take_batch().records, "[]");
    run_posted_notices();
}

// A reader waits while the page is more than the limit behind, and goes on once the page
// has taken what waits; nothing is dropped.
TEST(EventQueue, ReadersWaitWhileThePageIsBehind) {
    EventQueue queue([](const EventQueue::Batch&) {});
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
        Json batch = expanded(queue.take_batch());
        for (const auto& entry : batch) {
            const std::string& lines = entry[2].get_ref<const std::string&>();
            taken += static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')) + 1;
        }
        std::this_thread::sleep_for(5ms);
    }
    reader.join();
    EXPECT_EQ(taken, static_cast<std::size_t>(lines));
    run_posted_notices();
}

// Batches go to the page one call each, at most two not yet run: the next waits until the page
// has run the oldest, then carries everything that came meanwhile, in order.
TEST(EventQueue, DeliversTheNextBatchOnceThePageRanTheOldest) {
    std::vector<Json> batches;
    EventQueue queue([&](const EventQueue::Batch& batch) { batches.push_back(expanded(batch)); });
    queue.emit_line("cmd-output", "a", "stdout", "uno");
    run_posted_notices();
    queue.emit_line("cmd-output", "a", "stdout", "due");
    run_posted_notices();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0], Json::parse(R"([["cmd-output", {"id": "a", "stream": "stdout"}, "uno"]])"));
    EXPECT_EQ(batches[1], Json::parse(R"([["cmd-output", {"id": "a", "stream": "stdout"}, "due"]])"));
    queue.emit_line("cmd-output", "a", "stdout", "tre");
    queue.emit("cmd-exit", Json{{"id", "a"}, {"code", 0}});
    run_posted_notices();
    EXPECT_EQ(batches.size(), 2u);
    queue.delivered();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[2], Json::parse(R"([
        ["cmd-output", {"id": "a", "stream": "stdout"}, "tre"],
        ["cmd-exit", {"id": "a", "code": 0}]
    ])"));
    queue.delivered();
    queue.delivered();
    run_posted_notices();
    EXPECT_EQ(batches.size(), 3u);
    EXPECT_EQ(queue.take_batch().records, "[]");
}

// Once the page is gone for good, a reader waiting for room goes on (and what it emits is
// dropped), so the program can end its readers and join them.
TEST(EventQueue, ClosingReleasesAReaderWaitingForRoom) {
    EventQueue queue([](const EventQueue::Batch&) {});
    const std::string line(1000, 'x');
    std::atomic<bool> done{false};
    std::thread reader([&] {
        for (;;) {
            queue.wait_for_room();
            if (done.load()) return;
            queue.emit_line("cmd-output", "f", "stdout", line);
        }
    });
    std::this_thread::sleep_for(100ms);
    done = true;
    queue.close();
    reader.join();
    queue.emit("cmd-exit", Json{{"id", "f"}, {"code", 0}});
    EXPECT_EQ(queue.take_batch().records, "[]");
    run_posted_notices();
}

}  // namespace
}  // namespace pelmora
