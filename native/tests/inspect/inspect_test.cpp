// Page inspection's logic against a fake view; the report travels through a real Go Live
// server, as the inspect script would post it.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "../live/live_test_support.h"
#include "inspect/inspect.h"
#include "live/live.h"
#include "live/report_waiters.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using testing::http_exchange;

enum class Capture { Png, Fails, Silent, Refused };

// A view that "loads" the page by posting a report for the script's token to a Go Live
// server (or posting nothing), and answers captures as told.
class FakeLoader : public PageLoader {
public:
    class Window : public InspectorWindow {
    public:
        explicit Window(FakeLoader& owner) : owner_(owner) {}
        ~Window() override { ++owner_.destroyed; }
        Result<void> capture_screenshot(ScreenshotSender sender) override {
            ++owner_.captures;
            switch (owner_.capture) {
                case Capture::Png: sender.send(std::string("\x89PNG\r\n\x1a\n", 8)); break;
                case Capture::Fails: sender.send(make_error("Screenshot non riuscito: vista chiusa")); break;
                case Capture::Silent: owner_.kept_sender = std::move(sender); break;
                case Capture::Refused: return make_error("finestra non disponibile");
            }
            return {};
        }

    private:
        FakeLoader& owner_;
    };

    Result<std::unique_ptr<InspectorWindow>> open_inspector(const InspectorWindowSpec& given) override {
        window_spec = given;
        if (fail_open) return make_error("display assente");
        std::smatch token;
        std::regex_search(given.script, token, std::regex("\"token\":\"([0-9a-f]{32})\""));
        this->token = token[1];
        if (report) {
            http_exchange(port, "POST /__pelmora/report/" + this->token +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Content-Length: " +
                                    std::to_string(report->size()) + "\r\n\r\n" + *report);
        }
        return std::unique_ptr<InspectorWindow>(std::make_unique<Window>(*this));
    }

    std::uint16_t port = 0;
    std::optional<std::string> report = "{\"title\":\"Prova\"}";
    Capture capture = Capture::Png;
    bool fail_open = false;
    InspectorWindowSpec window_spec;
    std::string token;
    int destroyed = 0;
    int captures = 0;
    ScreenshotSender kept_sender;
};

class PageInspect : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = testing::make_temp_dir();
        auto port = live_start(live_, root_.string());
        ASSERT_TRUE(port.ok());
        loader_.port = *port;
    }
    void TearDown() override {
        stop_all_live(live_);
        std::filesystem::remove_all(root_);
    }
    Result<InspectResult> inspect(std::uint64_t wait_ms, bool screenshot) {
        std::string url = "http://127.0.0.1:" + std::to_string(loader_.port) + "/index.html";
        return page_inspect(loader_, {.url = url, .wait_ms = wait_ms, .screenshot = screenshot},
                            {.report_grace = 300ms, .screenshot_wait = 300ms});
    }
    LiveState live_;
    std::filesystem::path root_;
    FakeLoader loader_;
};

TEST(InspectUrl, OnlyPagesOnTheLoopbackAddress) {
    struct Case {
        std::string_view url;
        std::string expected;  // the loaded URL, or the error text
    };
    const std::string refused = kOnlyGoLive;
    const Case cases[] = {
        {"http://127.0.0.1:5500/a.html?x=1#top", "http://127.0.0.1:5500/a.html?x=1#top"},
        {"http://127.0.0.1:5500", "http://127.0.0.1:5500/"},
        {"http://127.0.0.1:", "http://127.0.0.1/"},
        {"http://127.0.0.1:80/x", "http://127.0.0.1/x"},
        {"http://127.0.0.1:5500/a\\b?q=\\", "http://127.0.0.1:5500/a/b?q=\\"},
        {"http://127.0.0.1:55\n00/p ", "http://127.0.0.1:5500/p"},
        {"http://127.0.0.1:5500@127.0.0.1:5501/", "http://127.0.0.1:5501/"},
        {"http://localhost:5500/", refused},
        {"https://127.0.0.1:5500/", refused},
        {" http://127.0.0.1:5500/", refused},
        {"http://127.0.0.1.evil:5500/", refused},
        {"http://127.0.0.1:@other/", refused},
        {"http://127.0.0.1:5500@evil.example:80/", refused},
        {"http://127.0.0.1:abc/", "URL non valido: invalid port number"},
        {"http://127.0.0.1:65536/", "URL non valido: invalid port number"},
        {"http://127.0.0.1:@/", "URL non valido: empty host"},
    };
    for (const Case& c : cases) {
        auto target = inspect_target_url(c.url);
        EXPECT_EQ(target.ok() ? *target : target.message(), c.expected) << c.url;
    }
}

TEST(InspectToken, RandomLowerCaseHex) {
    std::string a = new_inspect_token(), b = new_inspect_token();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
    EXPECT_NE(a, b);
    EXPECT_NE(a.substr(0, 12), b.substr(0, 12));  // distinct window labels
}

TEST(InspectResultText, CompactWithNullsInKeyOrder) {
    EXPECT_EQ(serialize_inspect_result({}), R"({"report":null,"screenshot":null,"screenshotError":null})");
    EXPECT_EQ(
        serialize_inspect_result({.report = "{\"a\":\"\n\"}", .screenshot = std::nullopt, .screenshot_error = "é"}),
        R"({"report":"{\"a\":\"\n\"}","screenshot":null,"screenshotError":"é"})");
    EXPECT_EQ(inspect_result_json({.report = "r"}).dump(),
              R"({"report":"r","screenshot":null,"screenshotError":null})");
}

TEST(InspectBase64, Rfc4648) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string_view("\xFB\xFF\x00", 3), "+/8A"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(base64_encode(bytes), text);
}

// What the view refused joins the report: downloads in the failed list, dialogs in the logs
// within the script's limits; a report with nothing to add, or not the script's JSON object,
// comes back as it was posted.
TEST(InspectRefused, AddedToTheReport) {
    const RefusedByView both{.downloads = {"http://127.0.0.1:9/a.bin"}, .dialogs = {{"alert", "ciao"}}};
    const std::string full = R"x({"url":"u","logs":[{"level":"log","text":"x"}],"failed":["f (404)"],"pageHeight":1})x";
    struct Case {
        std::string report;
        RefusedByView refused;
        std::string expected;
    };
    const Case cases[] = {
        {full, {}, full},
        {full, both,
         R"x({"url":"u","logs":[{"level":"log","text":"x"},{"level":"warn","text":"Finestra alert chiusa )x"
         R"x(dall'ispezione: ciao"}],"failed":["f (404)","http://127.0.0.1:9/a.bin (download rifiutato)"],)x"
         R"x("pageHeight":1})x"},
        {"non JSON", both, "non JSON"},
        {"[1,2]", both, "[1,2]"},
        {std::string(100, '[') + std::string(100, ']'), both, std::string(100, '[') + std::string(100, ']')},
        {R"({"logs":"no","failed":null})", both, R"({"logs":"no","failed":null})"},
    };
    for (const Case& c : cases) EXPECT_EQ(with_refused_actions(c.report, c.refused), c.expected) << c.report;

    // The 200th entry is the last; a long message is cut to 2000 UTF-16 units, whole characters.
    std::string logs = "[";
    for (int i = 0; i < 199; ++i) logs += std::string(i ? "," : "") + R"({"level":"log","text":"x"})";
    std::string long_message(3000, 'a');
    // With the 39 characters in front, the emoji (two UTF-16 units) would take units 2000 and 2001.
    long_message.replace(1960, 4, "\xF0\x9F\x98\x80");
    auto added = nlohmann::json::parse(
        with_refused_actions(R"({"logs":)" + logs + R"(],"failed":[]})",
                             {.dialogs = {{"prompt", long_message}, {"alert", "dopo il limite"}}}));
    ASSERT_EQ(added["logs"].size(), 200u);
    EXPECT_EQ(added["logs"][199]["text"], "Finestra prompt chiusa dall'ispezione: " + std::string(1960, 'a'));
}

// The view gets the filled script, the label, title and size; the wait is capped at 10 s.
TEST_F(PageInspect, BuildsTheViewWithTheFilledScript) {
    auto result = inspect(25000, false);
    ASSERT_TRUE(result.ok()) << result.message();
    const InspectorWindowSpec& window_spec = loader_.window_spec;
    EXPECT_EQ(window_spec.url, "http://127.0.0.1:" + std::to_string(loader_.port) + "/index.html");
    EXPECT_EQ(window_spec.label, "inspector-" + loader_.token.substr(0, 12));
    EXPECT_EQ(window_spec.title, "Pelmora – ispezione pagina");
    EXPECT_EQ(window_spec.width, 1280);
    EXPECT_EQ(window_spec.height, 800);
    const std::string& script = window_spec.script;
    EXPECT_NE(script.find(inspector_view_script()), std::string::npos);
    EXPECT_TRUE(script.ends_with("})({\"token\":\"" + loader_.token + "\",\"wait\":10000});\n")) << script;
    EXPECT_TRUE(fill_inspect_script("t", 0).ends_with("})({\"token\":\"t\",\"wait\":0});\n"));
}

// Every outcome of the table of results, and the view destroyed on every path.
TEST_F(PageInspect, Outcomes) {
    struct Case {
        std::optional<std::string> report;
        bool screenshot;
        Capture capture;
        std::string expected;
        int captures;
    };
    const std::string report = "{\"title\":\"Prova\",\"text\":\"ciao\"}";
    const std::string escaped = R"("{\"title\":\"Prova\",\"text\":\"ciao\"}")";
    const Case cases[] = {
        {report, false, Capture::Png, R"({"report":)" + escaped + R"(,"screenshot":null,"screenshotError":null})", 0},
        {report, true, Capture::Png,
         R"({"report":)" + escaped + R"(,"screenshot":"iVBORw0KGgo=","screenshotError":null})", 1},
        {report, true, Capture::Fails,
         R"({"report":)" + escaped + R"(,"screenshot":null,"screenshotError":"Screenshot non riuscito: vista chiusa"})",
         1},
        {report, true, Capture::Silent,
         R"({"report":)" + escaped +
             R"x(,"screenshot":null,"screenshotError":"Screenshot non riuscito (tempo scaduto)"})x",
         1},
        {report, true, Capture::Refused,
         R"({"report":)" + escaped + R"(,"screenshot":null,"screenshotError":"finestra non disponibile"})", 1},
        {std::nullopt, true, Capture::Png, R"({"report":null,"screenshot":null,"screenshotError":null})", 0},
    };
    int destroyed = 0;
    for (const Case& c : cases) {
        loader_.report = c.report;
        loader_.capture = c.capture;
        loader_.captures = 0;
        auto result = inspect(0, c.screenshot);
        ASSERT_TRUE(result.ok()) << result.message();
        EXPECT_EQ(serialize_inspect_result(*result), c.expected);
        EXPECT_EQ(loader_.captures, c.captures);
        EXPECT_EQ(loader_.destroyed, ++destroyed);
        // The token's waiter is gone once the inspection has returned.
        EXPECT_FALSE(take_report_waiter(loader_.token).has_value());
    }
}

TEST_F(PageInspect, Failures) {
    loader_.fail_open = true;
    EXPECT_EQ(inspect(0, true).message(), "Impossibile aprire la pagina: display assente");
    EXPECT_FALSE(take_report_waiter(loader_.token).has_value());
    EXPECT_EQ(loader_.destroyed, 0);

    FakeLoader untouched;
    EXPECT_EQ(page_inspect(untouched, {.url = "http://127.0.0.1:@other/", .wait_ms = 0, .screenshot = false}).message(),
              kOnlyGoLive);
    EXPECT_EQ(untouched.window_spec.url, "");  // no view was built
}

// With the table's lock unusable the report wait ends at once, with nothing in it.
TEST_F(PageInspect, PoisonedReportTable) {
    EXPECT_EXIT(
        {
            poison_report_waiters_for_test();
            auto start = std::chrono::steady_clock::now();
            auto result = page_inspect(loader_, {.url = "http://127.0.0.1:" + std::to_string(loader_.port) + "/",
                                                 .wait_ms = 10000,
                                                 .screenshot = true});
            bool fast = std::chrono::steady_clock::now() - start < 5s;
            bool empty = result.ok() && !result->report && !result->screenshot && !result->screenshot_error;
            std::exit(fast && empty && loader_.destroyed == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(InspectReportWaiters, TakeRegisterAndReplace) {
    EXPECT_FALSE(take_report_waiter("never").has_value());
    ReportReceiver first = register_report_waiter("same");
    ReportReceiver second = register_report_waiter("same");  // closes the first channel
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(first.receive_for(5s), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // closed, not timed out
    auto sender = take_report_waiter("same");
    ASSERT_TRUE(sender.has_value());
    EXPECT_TRUE(sender->send("r"));
    sender.reset();
    EXPECT_EQ(second.receive_for(1s), "r");
    EXPECT_FALSE(take_report_waiter("same").has_value());
}

}  // namespace
}  // namespace pelmora
