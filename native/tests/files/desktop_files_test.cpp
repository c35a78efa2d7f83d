// Opening files for the user through the Desktop seam, and the AGENTS.md lookup.
#include <gtest/gtest.h>

#include "bridge/desktop.h"
#include "files/desktop_files.h"
#include "support/temp_tree.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::DataHome;
using testing::TempTree;

// Records every request; each way of opening fails while its flag says so.
class FakeDesktop : public Desktop {
public:
    // Every flag starts false, so a fresh FakeDesktop answers each request with success until a
    // case sets one.
    bool default_fails = false, editor_fails = false, reveal_fails = false;
    std::vector<std::string> calls;

    Result<void> open_path(const std::string& p) override { return answer("open " + p, default_fails); }
    Result<void> reveal_path(const std::string& p) override { return answer("reveal " + p, reveal_fails); }
    Result<void> open_in_text_editor(const std::string& p) override { return answer("editor " + p, editor_fails); }
    Result<void> set_close_to_tray(bool) override { return {}; }
    void keep_awake(bool) override {}
    void request_exit(int) override {}

private:
    // The call is recorded before the flag is checked, so `calls` lists failed attempts too, and
    // the error text carries the same string so a test can tell which step failed last.
    Result<void> answer(std::string call, bool fails) {
        calls.push_back(call);
        if (fails) return make_error("failed: " + call);
        return {};
    }
};

// open_config_file tries the default opener, then the text editor, then revealing the file,
// stopping at the first that succeeds; for example, with the default failing and the editor
// working, the calls are "open p" then "editor p" and there is no error.
TEST(Openers, FallbackChain) {
    DataHome home;
    fs::path file = home.tree().write("data/Pelmora/config.json", "{}");
    const std::string p = file.string();
    struct Case {
        bool default_fails, editor_fails, reveal_fails;
        std::vector<std::string> calls;
        std::string error;
    };
    const Case cases[] = {
        {false, false, false, {"open " + p}, ""},
        {true, false, false, {"open " + p, "editor " + p}, ""},
        {true, true, false, {"open " + p, "editor " + p, "reveal " + p}, ""},
        {true, true, true, {"open " + p, "editor " + p, "reveal " + p}, "failed: reveal " + p},
    };
    for (const Case& c : cases) {
        FakeDesktop desktop;
        desktop.default_fails = c.default_fails;
        desktop.editor_fails = c.editor_fails;
        desktop.reveal_fails = c.reveal_fails;
        auto r = open_config_file(desktop);
        // An empty string stands for success, so the table's `error` field covers both outcomes.
        EXPECT_EQ(r.ok() ? "" : r.message(), c.error);
        EXPECT_EQ(desktop.calls, c.calls);
    }
}

TEST(Openers, MissingFilesAndFolders) {
    DataHome home;
    TempTree work;
    FakeDesktop desktop;
    // Missing files are refused before the desktop is asked anything, which is why `calls` is
    // still empty just below.
    EXPECT_EQ(open_config_file(desktop).message(), "config.json non esiste ancora");
    EXPECT_EQ(open_memory_file(desktop, work.str(), false).message(), "MEMORY.md non esiste ancora");
    EXPECT_TRUE(desktop.calls.empty());

    // Revealing a missing memory file shows the folder instead; an existing one itself.
    ASSERT_TRUE(open_memory_file(desktop, work.str(), true).ok());
    work.write("MEMORY.md", "- ricordo");
    ASSERT_TRUE(open_memory_file(desktop, work.str(), true).ok());
    // With no root and no reveal, the call fails with the missing-file text and adds no call, as
    // the two-entry list below shows.
    ASSERT_TRUE(open_memory_file(desktop, std::nullopt, false).message() == "MEMORY.md non esiste ancora");
    EXPECT_EQ(desktop.calls, (std::vector<std::string>{"reveal " + work.str(), "reveal " + work.str() + "/MEMORY.md"}));

    desktop.calls.clear();
    ASSERT_TRUE(open_data_folder(desktop, std::nullopt).ok());
    // A named subfolder is created when missing, then opened.
    ASSERT_TRUE(open_data_folder(desktop, std::string("knowledge/kb1")).ok());
    EXPECT_TRUE(fs::is_directory(home.data_dir() / "knowledge/kb1"));
    // A path climbing out of the data folder is refused without any call, so only the two opens
    // are recorded.
    EXPECT_EQ(open_data_folder(desktop, std::string("../x")).message(),
              "Percorso fuori dalla cartella consentita: ../x");
    EXPECT_EQ(desktop.calls, (std::vector<std::string>{"open " + home.data_dir().string(),
                                                       "open " + (home.data_dir() / "knowledge/kb1").string()}));
}

// The walk starts at the work folder and goes upward; the byte-order mark is dropped from "top",
// and the non-UTF-8 file, the folder named AGENTS.md and the file below the work folder are all
// left out.
TEST(FindAgents, OutermostFirstUnreadableLeftOut) {
    TempTree t;
    fs::path work = t.mkdir("a/b/work");
    t.write("AGENTS.md", "\xEF\xBB\xBFtop");
    t.write("a/AGENTS.md", "caf\xE9");  // not UTF-8
    t.mkdir("a/b/AGENTS.md");           // a folder
    t.write("a/b/work/AGENTS.md", "here");
    t.write("a/b/work/sub/AGENTS.md", "below: not part of it");

    auto found = find_agents_files(work.string());
    ASSERT_TRUE(found.ok()) << found.message();
    // The walk goes up to "/", so only the files of the scratch tree are looked at here.
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& f : *found) {
        if (f.path.starts_with(t.str())) got.emplace_back(f.path, f.content);
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{t.str() + "/AGENTS.md", "top"},
                                                                     {work.string() + "/AGENTS.md", "here"}}));
    // An empty path fails at realpath, and the message shows the empty path between the
    // parentheses.
    EXPECT_EQ(find_agents_files("").message(),
              "Cartella non trovata (): realpath: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pelmora
