// The event queue with text that is not UTF-8: events carrying such text are clean JSON with
// U+FFFD in place of the bad bytes; nothing throws (inside a GTK callback a throw would end the
// program). The folder picker's refusal of such names: tests/shell/shell_operations_test.cpp.
#include <glib.h>

#include <gtest/gtest.h>

#include "base/json_text.h"
#include "base/utf8.h"
#include "bridge/wire_reply.h"
#include "platform/event_queue.h"

namespace pelmora {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(EventQueue, BatchesAreCleanJsonWhateverTheEventsHold) {
    int notified = 0;
    {
        EventQueue queue([&](const EventQueue::Batch&) { ++notified; });
        queue.emit("mcp-line", Json{{"id", "s\xFF"}, {"line", "caf\xE9"}});
        queue.emit_text("cmd-output", R"({"id":"a","stream":"stdout","line":"ok"})");
        queue.emit("nome\xFE", Json(nullptr));
        const std::string_view lines[] = {"ok", "caf\xE9", "\xF0\x9F"};
        queue.emit_lines("cmd-output", "b\xFF", "stdout", lines);
        EventQueue::Batch batch;
        ASSERT_NO_THROW(batch = queue.take_batch());
        EXPECT_TRUE(is_valid_utf8(batch.records)) << batch.records;
        EXPECT_EQ(batch.lines, "ok\ncaf" + kReplacement + "\n" + kReplacement + "\n");
        Json parsed = Json::parse(batch.records, nullptr, false);
        ASSERT_TRUE(parsed.is_array()) << batch.records;
        ASSERT_EQ(parsed.size(), 4u);
        EXPECT_EQ(parsed[0][1]["line"], "caf" + kReplacement);
        EXPECT_EQ(parsed[2][0], "nome" + kReplacement);
        EXPECT_EQ(parsed[3], Json::parse(R"(["cmd-output", {"id": "b\uFFFD", "stream": "stdout"}, 3])"));
        // The delivery posted to the main loop runs while the queue still exists; the batch
        // was taken already, so nothing goes to the page.
        while (g_main_context_iteration(nullptr, FALSE)) {}
    }
    EXPECT_EQ(notified, 0);
}

}  // namespace
}  // namespace pelmora
