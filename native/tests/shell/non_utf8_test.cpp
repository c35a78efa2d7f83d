// Text that is not UTF-8 (file names, the environment, a child's output, an error text)
// through every command that echoes it and through the reply encoding the shell uses: each
// answer and event is valid UTF-8 JSON with U+FFFD in place of the bad bytes, never an
// exception.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include "base/json_text.h"
#include "base/utf8.h"
#include "bridge/desktop.h"
#include "bridge/wire_reply.h"
#include "files/byte_transfers.h"
#include "headless/headless_state.h"
#include "live/live.h"
#include "mcp/mcp.h"
#include "run/cmd.h"
#include "shell/dispatcher.h"
#include "support/null_desktop.h"
#include "support/temp_tree.h"

namespace pelmora {
namespace {

using testing::DataHome;
using testing::TempTree;

const std::string kReplacement = "\xEF\xBF\xBD";

// Events as the shell stores them: JSON text.
class RecordingSink : public EventSink {
public:
    void emit(std::string_view event, Json payload) override { emit_text(event, json_dump(payload)); }
    void emit_text(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), std::move(payload_json));
        changed_.notify_all();
    }
    // Every event up to the first named `last`, or what came within ten seconds.
    std::vector<std::pair<std::string, std::string>> until(const std::string& last) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const auto& [name, payload] : events_)
                if (name == last) return true;
            return false;
        });
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> events_;
};

using RecordingDesktop = testing::NullDesktop;

void expect_clean_json(const std::string& text, const std::string& where) {
    EXPECT_TRUE(is_valid_utf8(text)) << where << ": " << text;
    EXPECT_FALSE(Json::parse(text, nullptr, false).is_discarded()) << where << ": " << text;
}

// The encoding itself: every kind of answer, with bad bytes in strings, keys and errors.
TEST(WireReply, ReplacesBytesThatAreNotUtf8) {
    const std::string bad = "caf\xE9 \xFF\xFE \xC3( \xED\xA0\x80 fine";  // Latin-1, stray, cut, surrogate
    struct Case {
        const char* name;
        Result<Json> answer;
        int status;
        const char* content_type;
    };
    const Case cases[] = {
        {"string", Json(bad), 200, "application/json"},
        {"nested", Json{{"list", Json::array({bad, 1})}, {bad, nullptr}}, 200, "application/json"},
        {"error", make_error("Cartella non trovata (" + bad + ")"), 400, "text/plain; charset=utf-8"},
    };
    for (const Case& c : cases) {
        WireReply wire;
        ASSERT_NO_THROW(wire = wire_reply(c.answer)) << c.name;
        EXPECT_EQ(wire.status, c.status) << c.name;
        EXPECT_EQ(wire.content_type, c.content_type) << c.name;
        EXPECT_EQ(wire.error, c.status != 200) << c.name;
        EXPECT_TRUE(is_valid_utf8(wire.body)) << c.name;
        EXPECT_NE(wire.body.find("caf" + kReplacement + " "), std::string::npos) << c.name << ": " << wire.body;
        EXPECT_NE(wire.body.find(" fine"), std::string::npos) << c.name;
        if (!wire.error) expect_clean_json(wire.body, c.name);
    }
    // Raw bytes stay exactly as they are.
    WireReply raw = wire_reply(CommandResult(Reply{Bytes{bad}}));
    EXPECT_EQ(raw.body, bad);
    EXPECT_EQ(raw.content_type, "application/octet-stream");
}

// Well-formed UTF-8 and its faults, each placed at every offset in a run of ASCII so that
// the eight-byte ASCII steps meet it at every alignment.
TEST(Utf8, ValidityAtEveryOffset) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"\xC3\xA8", true},          {"\xE2\x82\xAC", true},  {"\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},  {"\xFF", false},         {"\x80", false},
        {"\xC0\xAF", false},         {"\xE0\x80\xAF", false}, {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false}, {"\xC3", false},         {"\xE2\x82", false},
    };
    for (const Case& c : cases) {
        for (std::size_t before = 0; before <= 17; ++before) {
            for (std::size_t after : {0, 1, 9}) {
                std::string text = std::string(before, 'a') + c.bytes + std::string(after, 'b');
                EXPECT_EQ(is_valid_utf8(text), c.valid) << before << "+" << after;
                if (!c.valid) {
                    EXPECT_NE(utf8_lossy(text).find(kReplacement), std::string::npos);
                }
            }
        }
    }
    EXPECT_TRUE(is_valid_utf8(std::string(1000, 'x')));
    EXPECT_TRUE(is_valid_utf8(""));
}

TEST(JsonText, HandWrittenStringsAreReplacedToo) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain \"q\" \\ \n", R"("plain \"q\" \\ \n")"},
        {"\xC3\xA8 ok", "\"\xC3\xA8 ok\""},
        {"a\xFF"
         "b",
         "\"a" + kReplacement + "b\""},
        {"\"\xE2\x82\"", "\"\\\"" + kReplacement + "\\\"\""},  // a cut sequence before an escape
        {"\xF0\x9F\x98", "\"" + kReplacement + "\""},
    };
    for (const Case& c : cases) {
        std::string out;
        append_json_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

class NonUtf8Commands : public ::testing::Test {
protected:
    void SetUp() override {
        // The data folder itself lies below a name that is not UTF-8.
        ::setenv("XDG_DATA_HOME", (home_.tree() / "dati\xFF").c_str(), 1);
        tree_.write("caf\xE9.txt", "ago e filo\n");
        tree_.write("cartella\xFF/nota\xFE.md", "ago\n");
        tree_.write("buono.txt", "ago\n");
        tree_.write("abilita/SKILL.md", "---\nname: abilita\n---\n");
        tree_.write("abilita/dati\xFF.txt", "x");
    }
    void TearDown() override {
        kill_all_mcp(mcp_);
        kill_all_cmds(cmd_);
        stop_all_live(live_);
    }

    WireReply call(const std::string& name, Json args) {
        Dispatcher dispatcher(services_, pool_);
        std::promise<CommandResult> answered;
        auto answer = answered.get_future();
        EXPECT_TRUE(
            dispatcher.dispatch(name, std::move(args), [&](CommandResult r) { answered.set_value(std::move(r)); }));
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
        return wire_reply(answer.get());
    }

    RecordingSink sink_;  // outlives the output readers of the runs below
    RecordingDesktop desktop_;
    DataHome home_;
    TempTree tree_;
    McpState mcp_;
    CmdState cmd_;
    LiveState live_;
    HeadlessState headless_;
    ByteTransfers transfers_{TransferBounds{.max_total = 1 << 20}};
    Services services_{mcp_, cmd_, live_, headless_, sink_, desktop_, transfers_};
    WorkerPool pool_;
};

// Each command that hands names, paths or the environment back: the answer is clean JSON;
// a listing leaves bad names out, other answers that name one show U+FFFD in its place.
TEST_F(NonUtf8Commands, RepliesAreCleanJson) {
    const std::string root = tree_.str();
    struct Case {
        const char* command;
        Json args;
        std::string echoed;  // a piece the answer must hold; empty: none asked
    };
    const Case cases[] = {
        {"fs_list", Json{{"root", root}, {"path", ""}, {"recursive", true}}, "buono.txt"},
        {"fs_list", Json{{"root", root}, {"path", ""}, {"recursive", false}}, "abilita"},
        {"fs_search", Json{{"root", root}, {"query", "ago"}, {"limit", 100}}, "buono.txt"},
        {"data_dir", Json::object(), "dati" + kReplacement + "/Pelmora"},
        {"snapshot_create", Json{{"root", root}, {"chat", "c1"}, {"id", "s1"}}, ""},
        {"snapshot_restore", Json{{"root", root}, {"chat", "c1"}, {"id", "s1"}, {"dryRun", true}}, ""},
        {"open_data_dir", Json{{"path", nullptr}}, ""},
        {"memory_open", Json{{"root", root}, {"reveal", true}}, ""},
        {"find_agents_md", Json{{"root", root}}, ""},
        {"live_start", Json{{"root", root + "/manca"}}, ""},
        {"live_start", Json{{"root", root}}, ""},
        {"live_list", Json::object(), ""},
        {"skill_install", Json{{"src", root + "/abilita"}}, "abilita"},
    };
    for (const Case& c : cases) {
        WireReply wire = call(c.command, c.args);
        EXPECT_TRUE(is_valid_utf8(wire.body)) << c.command << ": " << wire.body;
        if (!wire.error) expect_clean_json(wire.body, c.command);
        if (!c.echoed.empty()) {
            EXPECT_NE(wire.body.find(c.echoed), std::string::npos) << c.command << ": " << wire.body;
        }
    }
    // A listing does not offer a bad name at all: its U+FFFD spelling would name another file.
    WireReply listed = call("fs_list", Json{{"root", root}, {"path", ""}, {"recursive", true}});
    EXPECT_EQ(listed.body.find(kReplacement), std::string::npos) << listed.body;
    // A file that is new since the snapshot and has a bad name is still reported cleanly.
    tree_.write("nuovo\xFF.txt", "x");
    WireReply restored = call("snapshot_restore", Json{{"root", root}, {"chat", "c1"}, {"id", "s1"}, {"dryRun", true}});
    EXPECT_FALSE(restored.error) << restored.body;
    expect_clean_json(restored.body, "snapshot_restore");
}

// Output of a command and of an MCP server that is not UTF-8: every event is clean JSON.
TEST_F(NonUtf8Commands, EventsAreCleanJson) {
    const std::string root = tree_.str();
    WireReply run =
        call("cmd_run", Json{{"id", "r1"}, {"root", root}, {"command", "printf 'a\\377b\\n'; ls; printf '\\303'"}});
    ASSERT_FALSE(run.error) << run.body;
    WireReply server = call("mcp_start", Json{{"id", "m1"},
                                              {"command", "sh"},
                                              {"args", Json::array({"-c", "printf 'ok\\n\\377\\n'; sleep 5"})},
                                              {"env", Json{{"NOME", "x"}}},
                                              {"cwd", root}});
    ASSERT_FALSE(server.error) << server.body;
    sink_.until("cmd-exit");
    auto events = sink_.until("mcp-exit");
    std::set<std::string> names;
    for (const auto& [name, payload] : events) {
        names.insert(name);
        expect_clean_json(payload, name);
    }
    EXPECT_TRUE(names.count("cmd-output") && names.count("cmd-exit") && names.count("mcp-line") &&
                names.count("mcp-exit"));
}

}  // namespace
}  // namespace pelmora
