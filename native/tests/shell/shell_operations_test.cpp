// The shell's own operations through the bridge's table: the folder picker answers the chosen
// folder exactly or refuses a name that is not UTF-8, and arguments are read as every command's.
#include <gtest/gtest.h>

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

namespace pelmora {
namespace {

struct NullSink : EventSink {
    void emit(std::string_view, Json) override {}
};

// A desktop whose folder dialog answers `chosen` and which records what it was asked.
struct FolderDesktop : testing::NullDesktop {
    std::optional<std::string> chosen;
    std::vector<std::string> asked;
    void choose_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) override {
        asked.push_back("folder: " + title);
        done(chosen);
    }
    Result<void> open_url(const std::string& url) override {
        asked.push_back("url: " + url);
        return {};
    }
    void notify(const std::string& title, const std::string& body) override {
        asked.push_back("notify: " + title + " / " + body);
    }
    void keep_draft(const std::string& chat, const std::string& text) override {
        asked.push_back("draft: " + chat + " / " + text);
    }
};

class ShellOperations : public ::testing::Test {
protected:
    // The operation's answer as the page receives it.
    WireReply call(std::string_view op, Json args) {
        const CommandSpec* entry = dispatcher.find_shell_operation(op);
        EXPECT_NE(entry, nullptr) << op;
        std::optional<WireReply> wire;
        if (entry) dispatcher.run(*entry, std::move(args), [&](CommandResult r) { wire = wire_reply(std::move(r)); });
        EXPECT_TRUE(wire) << op;
        return wire.value_or(WireReply{});
    }

    McpState mcp;
    CmdState cmd;
    LiveState live;
    HeadlessState headless;
    ByteTransfers transfers{TransferBounds{.max_total = 1 << 20}};
    NullSink sink;
    FolderDesktop desktop;
    Services services{mcp, cmd, live, headless, sink, desktop, transfers};
    WorkerPool pool;
    Dispatcher dispatcher{services, pool};
};

// A chosen folder reaches the page exactly as named; one whose name is not UTF-8 cannot (any
// text spelling of it names another folder), so it is refused with its bytes shown.
TEST_F(ShellOperations, FolderPickerAnswersTheChosenFolderExactlyOrRefusesIt) {
    const std::string kReplacement = "\xEF\xBF\xBD";
    const std::string refused =
        "» ha un nome che non è UTF-8 valido e Pelmora non può usarla: rinominala o scegline "
        "un'altra.";
    struct Case {
        std::optional<std::string> chosen;
        bool error;
        std::string body;
    };
    const Case cases[] = {
        {"/home/ada/caf\xE9", true, "La cartella «/home/ada/caf\\xE9" + refused},
        {"/home/ada/\xFF\xFE/\xC3(", true, "La cartella «/home/ada/\\xFF\\xFE/\\xC3(" + refused},
        {"/home/ada/perch\xC3\xA9", false, "\"/home/ada/perch\xC3\xA9\""},
        {"/home/ada/caf" + kReplacement, false, "\"/home/ada/caf" + kReplacement + "\""},
        {std::nullopt, false, "null"},
    };
    for (const Case& c : cases) {
        desktop.chosen = c.chosen;
        WireReply wire = call("pick_folder", Json{{"title", "Scegli la cartella di lavoro"}});
        EXPECT_EQ(wire.error, c.error) << c.body;
        EXPECT_EQ(wire.body, c.body);
        EXPECT_TRUE(is_valid_utf8(wire.body));
    }
    EXPECT_EQ(desktop.asked.back(), "folder: Scegli la cartella di lavoro");
}

// The page's calls as it makes them, and ill-formed ones refused as any command's arguments
// are (the refusal names the key), never thrown.
TEST_F(ShellOperations, ReadArgumentsAsCommandsDo) {
    struct Case {
        const char* op;
        Json args;
        std::string body;
    };
    const Case cases[] = {
        {"pick_folder", Json::object(), "null"},
        {"pick_folder", Json{{"title", nullptr}}, "null"},
        {"open_url", Json{{"url", "https://esempio.it"}}, "null"},
        {"window_state", Json::object(), R"({"focused":false,"minimized":false,"visible":false})"},
        {"notification_permission", Json::object(), "\"granted\""},
        {"request_notification_permission", Json::object(), "\"granted\""},
        {"notify", Json{{"title", "Fatto"}, {"body", "<b>pronta</b>"}}, "null"},
        {"keep_draft", Json{{"chat", "c1"}, {"text", "bozza\n"}}, "null"},
        {"keep_draft", Json{{"text", ""}}, "null"},
        {"page_recovery", Json::object(), R"({"lost":null,"chat":"","text":""})"},
        {"keep_draft", Json{{"chat", "c1"}},
         "invalid args `text` for command `keep_draft`: command keep_draft missing required key text"},
        {"open_url", Json{{"url", 5}},
         "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
        {"pick_folder", Json{{"title", Json::array({"a"})}},
         "invalid args `title` for command `pick_folder`: invalid type: a sequence, expected a string"},
        {"notify", Json{{"title", "Fatto"}},
         "invalid args `body` for command `notify`: command notify missing required key body"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call(c.op, c.args).body, c.body) << c.op << " " << c.args.dump();
    }
    EXPECT_EQ(desktop.asked,
              (std::vector<std::string>{"folder: ", "folder: ", "url: https://esempio.it",
                                        "notify: Fatto / <b>pronta</b>", "draft: c1 / bozza\n", "draft:  / "}));
    EXPECT_EQ(dispatcher.find_shell_operation("fs_list"), nullptr);
    EXPECT_EQ(dispatcher.find("pick_folder"), nullptr);
}

}  // namespace
}  // namespace pelmora
