// The shell's facilities and its event queue with text that is not UTF-8: a folder whose
// name is not UTF-8 chosen in the folder picker (refused), events carrying such text (clean
// JSON with U+FFFD in place of the bad bytes); nothing throws (inside a GTK callback a throw
// would end the program).
#include <glib.h>

#include <gtest/gtest.h>

#include "base/json_text.h"
#include "base/utf8.h"
#include "bridge/wire_reply.h"
#include "platform/event_queue.h"
#include "platform/shell_facilities.h"

namespace pelmora {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

// Puts a stand-in dialog in place that answers `chosen`, and the real one back afterwards.
class FakeFolderDialog {
public:
    explicit FakeFolderDialog(std::optional<std::string> chosen, std::string title = "Scegli la cartella di lavoro")
        : previous_(
              set_folder_chooser_for_test([chosen, title](const std::string& shown, GtkWindow*, FolderChoice done) {
                  EXPECT_EQ(shown, title);
                  done(chosen);
              })) {}
    ~FakeFolderDialog() { set_folder_chooser_for_test(std::move(previous_)); }

private:
    FolderChooser previous_;
};

// A chosen folder reaches the page exactly as named; one whose name is not UTF-8 cannot (any
// text spelling of it names another folder), so it is refused with its bytes shown.
TEST(FolderPicker, AnswersTheChosenFolderExactlyOrRefusesIt) {
    struct Case {
        std::optional<std::string> chosen;
        bool error;
        std::string body;
    };
    const std::string refused =
        "» ha un nome che non è UTF-8 valido e Pelmora non può usarla: rinominala o scegline "
        "un'altra.";
    const Case cases[] = {
        {"/home/ada/caf\xE9", true, "La cartella «/home/ada/caf\\xE9" + refused},
        {"/home/ada/\xFF\xFE/\xC3(", true, "La cartella «/home/ada/\\xFF\\xFE/\\xC3(" + refused},
        {"/home/ada/perch\xC3\xA9", false, "\"/home/ada/perch\xC3\xA9\""},
        {"/home/ada/caf" + kReplacement, false, "\"/home/ada/caf" + kReplacement + "\""},
        {std::nullopt, false, "null"},
    };
    for (const Case& c : cases) {
        FakeFolderDialog dialog(c.chosen);
        std::optional<WireReply> wire;
        run_facility("pick_folder", Json{{"title", "Scegli la cartella di lavoro"}}, nullptr,
                     [&](Result<Json> answer) { wire = wire_reply(std::move(answer)); });
        ASSERT_TRUE(wire);
        EXPECT_EQ(wire->error, c.error) << c.body;
        EXPECT_EQ(wire->body, c.body);
        EXPECT_TRUE(is_valid_utf8(wire->body));
    }
}

// Arguments of the wrong type are read as absent: the facility answers, nothing throws.
TEST(Facilities, IllTypedArgumentsAreAnsweredNotThrown) {
    struct Case {
        const char* op;
        Json args;
        std::string body;
    };
    const Case cases[] = {
        {"open_url", Json{{"url", 5}}, "URL non consentito: "},
        {"open_url", Json{{"url", Json::array({"https://esempio.it"})}}, "URL non consentito: "},
        {"pick_folder", Json{{"title", nullptr}}, "null"},
    };
    for (const Case& c : cases) {
        FakeFolderDialog dialog(std::nullopt, "");
        std::optional<WireReply> wire;
        ASSERT_NO_THROW(run_facility(c.op, c.args, nullptr, [&](Result<Json> answer) {
            wire = wire_reply(std::move(answer));
        })) << c.op;
        ASSERT_TRUE(wire) << c.op;
        EXPECT_EQ(wire->body, c.body) << c.op;
    }
}

TEST(EventQueue, BatchesAreCleanJsonWhateverTheEventsHold) {
    int notified = 0;
    {
        EventQueue queue([&](const std::string&) { ++notified; });
        queue.emit("mcp-line", Json{{"id", "s\xFF"}, {"line", "caf\xE9"}});
        queue.emit_text("cmd-output", R"({"id":"a","stream":"stdout","line":"ok"})");
        queue.emit("nome\xFE", Json(nullptr));
        std::string batch;
        ASSERT_NO_THROW(batch = queue.take_batch());
        EXPECT_TRUE(is_valid_utf8(batch)) << batch;
        Json parsed = Json::parse(batch, nullptr, false);
        ASSERT_TRUE(parsed.is_array()) << batch;
        ASSERT_EQ(parsed.size(), 3u);
        EXPECT_EQ(parsed[0][1]["line"], "caf" + kReplacement);
        EXPECT_EQ(parsed[2][0], "nome" + kReplacement);
        // The delivery posted to the main loop runs while the queue still exists; the batch
        // was taken already, so no script goes to the page.
        while (g_main_context_iteration(nullptr, FALSE)) {}
    }
    EXPECT_EQ(notified, 0);
}

}  // namespace
}  // namespace pelmora
