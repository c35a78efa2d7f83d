// The command table and dispatch_command: name matching, argument reading, replies.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "bridge/desktop.h"
#include "files/byte_transfers.h"
#include "headless/headless_state.h"
#include "live/live.h"
#include "mcp/mcp.h"
#include "run/cmd.h"
#include "shell/command_table.h"
#include "shell/dispatcher.h"
#include "support/null_desktop.h"

namespace pelmora {
namespace {

// An event sink that drops every event, so the dispatch tests need no recorder; the fixture below
// hands it to Services as the sink.
struct NullSink : EventSink {
    void emit(std::string_view, Json) override {}
};

using testing::NullDesktop;

// The 34 names with when they run, as the page relies on them, and the six shell operations.
TEST(CommandTable, HoldsTheThirtyFourCommandsWithTheirModes) {
    // Starting a server (the folder looked at, a port bound) and writing to the launcher's
    // pipe (which waits while the launcher does not read) run off the main thread.
    const std::set<std::string_view> sync = {
        "live_stop",        "live_list",         "cli_job",           "cli_exit",
        "keep_awake",       "set_close_to_tray", "update_configured", "update_manifest_override",
        "telegram_api_base"};
    // Shell operations are gathered apart from named commands: each must carry a shell body and be
    // found only through find_shell_operation, never through find_command, while a named command
    // must never be found as a shell operation.
    std::set<std::string_view> names, operations;
    for (const CommandSpec& entry : command_table()) {
        if (entry.mode == CommandMode::Shell) {
            operations.insert(entry.name);
            EXPECT_NE(entry.shell_body, nullptr) << entry.name;
            EXPECT_EQ(find_command(entry.name), nullptr) << entry.name;
            EXPECT_EQ(find_shell_operation(entry.name), &entry) << entry.name;
            continue;
        }
        names.insert(entry.name);
        EXPECT_EQ(find_shell_operation(entry.name), nullptr) << entry.name;
        // A non-shell command is Sync exactly when its name is in the set above; any other
        // non-shell entry must not be Sync.
        EXPECT_EQ(entry.mode == CommandMode::Sync, sync.count(entry.name) == 1) << entry.name;
        // Every command name is held to between 7 and 24 bytes.
        EXPECT_GE(entry.name.size(), 7u);
        EXPECT_LE(entry.name.size(), 24u);
    }
    EXPECT_EQ(names.size(), 34u);
    EXPECT_EQ(operations,
              (std::set<std::string_view>{"pick_folder", "open_url", "window_state", "notification_permission",
                                          "request_notification_permission", "notify", "keep_draft", "page_recovery"}));
}

TEST(CommandTable, MatchesNamesExactlyAndCaseSensitively) {
    EXPECT_NE(find_command("telegram_api_base"), nullptr);
    EXPECT_NE(find_command("update_manifest_override"), nullptr);  // 24 bytes
    // Each refused name differs from a real one only by case, one byte too few or too many, a
    // trailing space, or a trailing NUL that the view counts in its 18 bytes; lookup must
    // therefore compare the full length and bytes, and the empty name is refused too.
    const std::string_view refused[] = {"Telegram_api_base",
                                        "TELEGRAM_API_BASE",
                                        "telegram_api_bas",
                                        "telegram_api_base ",
                                        "fs_lis",
                                        "update_manifest_override_",
                                        "",
                                        std::string_view("telegram_api_base\0", 18)};
    for (std::string_view name : refused) {
        EXPECT_EQ(find_command(name), nullptr) << name;
    }
}

// Members are built in declaration order, so every state object and the sink, desktop and
// transfers exist before Services is built from them; transfers is bounded at 1 << 20 = 1,048,576
// bytes in total.
class DispatchTest : public ::testing::Test {
protected:
    McpState mcp;
    CmdState cmd;
    LiveState live;
    HeadlessState headless;
    ByteTransfers transfers{TransferBounds{.max_total = 1 << 20}};
    NullSink sink;
    NullDesktop desktop;
    Services services{mcp, cmd, live, headless, sink, desktop, transfers};
    WorkerPool pool;
};

// A sync command runs its body inside dispatch, so the reply is already set when dispatch returns;
// telegram_api_base given an empty object replies null.
TEST_F(DispatchTest, SyncCommandRepliesBeforeReturning) {
    Dispatcher dispatcher(services, pool);
    std::optional<CommandResult> reply;
    ASSERT_TRUE(
        dispatcher.dispatch("telegram_api_base", Json::object(), [&](CommandResult r) { reply = std::move(r); }));
    ASSERT_TRUE(reply && reply->ok());
    EXPECT_EQ(std::get<Json>(**reply), Json(nullptr));
}

TEST_F(DispatchTest, UnknownNamesAreDeclinedWithTheShellsText) {
    Dispatcher dispatcher(services, pool);
    // An unknown name makes dispatch return false without calling the reply callback, which would
    // fail the test if it ran.
    EXPECT_FALSE(dispatcher.dispatch("Telegram_api_base", Json::object(), [](CommandResult) { FAIL(); }));
    EXPECT_EQ(command_not_found("fs_List"), "Command fs_List not found");
}

// Sleeps for the "ms" argument and replies with that number, so the order in which calls finish
// can be steered.
CommandResult slow_echo(Services&, const Args& args) {
    auto ms = PELMORA_TRY(args.u64("ms"));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return Reply{Json(ms)};
}

// Throws instead of replying, to show that the dispatcher turns the exception text into the
// reply's message.
CommandResult throwing(Services&, const Args&) { throw std::runtime_error("guasto"); }

// Async replies arrive in the order their bodies finish; a throwing body becomes its text.
TEST_F(DispatchTest, AsyncRepliesArriveAsBodiesFinish) {
    const CommandSpec extra[] = {{"test_slow", CommandMode::Async, slow_echo},
                                 {"test_throw", CommandMode::Async, throwing}};
    Dispatcher dispatcher(services, pool, extra);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> order;
    // Replies come from pool threads, so each one, a success as its JSON text or a failure as its
    // message, is appended under the mutex and the waiter is woken.
    auto record = [&](CommandResult r) {
        std::lock_guard lock(m);
        order.push_back(r.ok() ? std::get<Json>(*r).dump() : r.message());
        cv.notify_all();
    };
    ASSERT_TRUE(dispatcher.dispatch("test_slow", Json{{"ms", 300}}, record));
    ASSERT_TRUE(dispatcher.dispatch("test_slow", Json{{"ms", 1}}, record));
    ASSERT_TRUE(dispatcher.dispatch("test_throw", Json::object(), record));
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() == 3; }));
    // The 300 ms call was dispatched first but must arrive last; the 1 ms call and the throwing
    // one may arrive in either order, so only the presence of "guasto" is checked.
    EXPECT_EQ(order.back(), "300");
    EXPECT_NE(std::find(order.begin(), order.end(), "guasto"), order.end());
}

// A call's body becomes its payload on a worker: JSON read with the nesting limit, a raw body
// as it came; a refused body never reaches the command.
TEST(DecodePayload, ReadsArgumentsWithTheNestingLimit) {
    struct Case {
        std::string body;
        std::string outcome;  // "ok" or the refusal
    };
    // The last case nests 100,000 arrays, far past the 64-level limit, and must come back refused
    // with that message rather than read.
    const Case cases[] = {
        {"", "ok"},
        {R"({"path":"a.txt"})", "ok"},
        {"[1]", "invalid args for command `fs_read`: not a JSON object"},
        {"{", "invalid args for command `fs_read`: not JSON"},
        {"{\"a\":" + std::string(100'000, '[') + std::string(100'000, ']') + ",\"b\":1}",
         "invalid args for command `fs_read`: nested deeper than 64 levels"},
    };
    for (const Case& c : cases) {
        // The false flag marks the body as JSON rather than raw; an empty body is accepted and
        // reads as an object.
        auto payload = decode_payload("fs_read", CallBody{false, c.body, {}});
        EXPECT_EQ(payload.ok() ? "ok" : payload.message(), c.outcome) << c.body.substr(0, 40);
        if (payload.ok()) {
            EXPECT_TRUE(std::get<Json>(*payload).is_object());
        }
    }
    // With the raw flag set, the bytes "{[" are not parsed and come back unchanged, with the
    // headers carried beside them.
    auto raw = decode_payload("data_write_bytes", CallBody{true, "{[", {{"path", "a"}}});
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(std::get<RawBody>(*raw).bytes, "{[");
    EXPECT_EQ(std::get<RawBody>(*raw).headers.at("path"), "a");
}

TEST(CommandTable, BoundsEveryBody) {
    for (const CommandSpec& entry : command_table()) {
        // Expected limits: 1 MiB (1 << 20) for shell operations, 256 MiB for data_write_bytes, 1
        // GiB (1 << 30) for update_run, and 64 MiB for every other command.
        std::size_t expected = entry.mode == CommandMode::Shell   ? std::size_t{1} << 20
                               : entry.name == "data_write_bytes" ? 256u << 20
                               : entry.name == "update_run"       ? std::size_t{1} << 30
                                                                  : 64u << 20;
        EXPECT_EQ(entry.max_body, expected) << entry.name;
    }
}

// A call as the shell hands it over from a worker: async bodies run there, sync ones wait for
// the main thread, and a refused body runs nothing.
TEST_F(DispatchTest, RunsCallsHereOrThroughMain) {
    // The counter is static so a captureless lambda can reach it; the unary plus turns that lambda
    // into a plain function pointer so it can serve as a CommandSpec body.
    static int bodies = 0;
    auto count = +[](Services&, const Args& args) -> CommandResult {
        ++bodies;
        return Reply{Json(PELMORA_TRY(args.text("v")))};
    };
    const CommandSpec extra[] = {{"test_sync", CommandMode::Sync, count}, {"test_async", CommandMode::Async, count}};
    Dispatcher dispatcher(services, pool, extra);
    std::vector<std::string> replies;
    // Tasks meant for the main thread are queued here instead of run, so the test can see that a
    // sync body has not run until its task is invoked.
    std::vector<std::function<void()>> on_main;  // what the shell would run on its main thread
    auto record = [&](CommandResult r) { replies.push_back(r.ok() ? std::get<Json>(*r).dump() : r.message()); };
    auto main_runner = [&](std::function<void()> task) { on_main.push_back(std::move(task)); };

    // An async call runs its body on the calling thread within run_call, so its reply is present
    // at once.
    dispatcher.run_call(*dispatcher.find("test_async"), CallBody{false, R"({"v":"a"})", {}}, record, main_runner);
    EXPECT_EQ(replies, (std::vector<std::string>{"\"a\""}));
    // A body of 200 '[' characters is past the nesting limit, so it is refused and bodies stays at
    // 1.
    dispatcher.run_call(*dispatcher.find("test_async"), CallBody{false, std::string(200, '['), {}}, record,
                        main_runner);
    EXPECT_EQ(replies.back(), "invalid args for command `test_async`: nested deeper than 64 levels");
    // The sync call only queues one task; bodies stays at 1 until that task runs, then becomes 2
    // with the reply "s".
    dispatcher.run_call(*dispatcher.find("test_sync"), CallBody{false, R"({"v":"s"})", {}}, record, main_runner);
    EXPECT_EQ(bodies, 1);
    ASSERT_EQ(on_main.size(), 1u);
    on_main.front()();
    EXPECT_EQ(bodies, 2);
    EXPECT_EQ(replies.back(), "\"s\"");
}

}  // namespace
}  // namespace pelmora
