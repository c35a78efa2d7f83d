// The path sandbox, the data folder and the choice of root.
#include <gtest/gtest.h>

#include "files/data_dir.h"
#include "files/sandbox.h"
#include "files/sandbox_entry.h"
#include "support/temp_tree.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::DataHome;
using testing::TempTree;

// Every lexical rule, with the message quoting the path exactly as passed.
TEST(ResolveInRoot, LexicalRules) {
    TempTree t;
    t.write("docs/a.md", "x");
    struct Case {
        std::string rel;
        std::string expected;  // relative path below the root, or "!" + error text
    };
    const Case cases[] = {
        {"", ""},
        {".", ""},
        {"a/..", ""},
        {" ", ""},
        {" docs/a.md \t", "docs/a.md"},
        {"docs//a.md", "docs/a.md"},
        {"./docs/./a.md", "docs/a.md"},
        {"new/deeper/file.md", "new/deeper/file.md"},
        {"docs\\a.md", "docs\\a.md"},  // a backslash is part of a Linux file name
        {"../x", "!Percorso fuori dalla cartella consentita: ../x"},
        {"a/../../x", "!Percorso fuori dalla cartella consentita: a/../../x"},
        {"C:\\x", "!Usa un percorso relativo alla cartella: C:\\x"},
        {"C:x", "!Usa un percorso relativo alla cartella: C:x"},
        {"\\x", "!Usa un percorso relativo alla cartella: \\x"},
        {"/x", "!Usa un percorso relativo alla cartella: /x"},
        {"\\\\server\\share\\x", "!Usa un percorso relativo alla cartella: \\\\server\\share\\x"},
        {" /etc/passwd", "!Usa un percorso relativo alla cartella:  /etc/passwd"},
        {"notes.txt:extra", "!Percorso non consentito: notes.txt:extra"},
        {std::string("a\0b", 3), "!Percorso fuori dalla cartella consentita: " + std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        auto r = resolve_in_root(t.str(), c.rel);
        if (c.expected.starts_with("!")) {
            ASSERT_FALSE(r.ok()) << c.rel;
            EXPECT_EQ(r.message(), c.expected.substr(1));
        } else {
            ASSERT_TRUE(r.ok()) << c.rel << ": " << r.message();
            EXPECT_EQ(*r, c.expected.empty() ? t.path() : t.path() / c.expected) << c.rel;
        }
    }
}

// Links are judged by where they lead, whether in the middle or at the end of a path.
TEST(ResolveInRoot, LinksAndSiblings) {
    TempTree outer;
    fs::path root = outer.mkdir("work");
    outer.mkdir("work2");
    outer.write("secret.txt", "s");
    outer.write("work/real/inside.txt", "i");
    outer.link("work/out", outer / "work2");
    outer.link("work/out-file", outer / "secret.txt");
    outer.link("work/rel-out", "../work2");
    outer.link("work/dangling", outer / "work/missing");
    outer.link("work/alias", "real");

    for (std::string rel :
         {"out", "out/x", "out/x/y", "out-file", "rel-out/x", "dangling", "dangling/x", "../work2/x"}) {
        auto r = resolve_in_root(root.string(), rel);
        ASSERT_FALSE(r.ok()) << rel;
        EXPECT_EQ(r.message(), "Percorso fuori dalla cartella consentita: " + rel);
    }
    // An existing path comes back canonical: a link inside the root stands for its target.
    EXPECT_EQ(*resolve_in_root(root.string(), "alias/inside.txt"), root / "real/inside.txt");
    EXPECT_EQ(*resolve_in_root(root.string(), "alias/new.txt"), root / "real/new.txt");
    // The entry form keeps the last name as it is, so a delete removes the link.
    EXPECT_EQ(*resolve_entry_in_root(root.string(), "alias"), root / "alias");
    EXPECT_EQ(*resolve_entry_in_root(root.string(), "alias/inside.txt"), root / "real/inside.txt");
    EXPECT_FALSE(resolve_entry_in_root(root.string(), "out").ok());

    auto missing = resolve_in_root((outer / "nope").string(), "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.message(), "Cartella non valida (" + (outer / "nope").string() +
                                     "): realpath: No such file or directory (os error 2)");
}

TEST(DisplayRelative, Forms) {
    EXPECT_EQ(display_relative("/w/root", "/w/root"), "");
    EXPECT_EQ(display_relative("/w/root", "/w/root/a/b/c.txt"), "a/b/c.txt");
    EXPECT_EQ(display_relative("/w/root", "/w/root2/x"), "//w/root2/x");  // not below: the whole path
    EXPECT_EQ(display_relative("/w", std::string("/w/bad\xFFname")), "bad\xEF\xBF\xBDname");
}

// First use of the data folder: created 0700, an older "Brenvik" moved when alone.
TEST(DataDir, CreationAndLegacyMove) {
    {
        DataHome home;
        auto dir = data_dir_path();
        ASSERT_TRUE(dir.ok()) << dir.message();
        EXPECT_EQ(*dir, home.data_dir());
        EXPECT_EQ(testing::mode_of(*dir), 0700u);
        EXPECT_EQ(*data_dir_path(), *dir);  // the same path on every call
    }
    {
        DataHome home;
        home.tree().write("data/Brenvik/config.json", "{}");
        ASSERT_TRUE(data_dir_path().ok());
        EXPECT_EQ(testing::read_all(home.data_dir() / "config.json"), "{}");
        EXPECT_FALSE(fs::exists(home.tree() / "data/Brenvik"));
    }
    {
        DataHome home;
        home.tree().write("data/Brenvik/old.txt", "old");
        home.tree().write("data/Pelmora/new.txt", "new");
        ASSERT_TRUE(data_dir_path().ok());
        EXPECT_TRUE(fs::exists(home.tree() / "data/Brenvik/old.txt"));
        EXPECT_FALSE(fs::exists(home.data_dir() / "old.txt"));
    }
    {
        DataHome home;
        home.tree().mkdir("data/Brenvik");
        home.tree().write("data/Pelmora", "a file");
        auto dir = data_dir_path();
        ASSERT_FALSE(dir.ok());
        EXPECT_EQ(dir.message(),
                  "Impossibile creare " + home.data_dir().string() + ": mkdir: File exists (os error 17)");
        EXPECT_TRUE(fs::is_directory(home.tree() / "data/Brenvik"));
    }
    {
        DataHome home;
        ::unsetenv("XDG_DATA_HOME");
        EXPECT_EQ(*data_dir_path(), home.tree() / "home/.local/share/Pelmora");
        ::unsetenv("HOME");
        EXPECT_EQ(data_dir_path().message(), "unknown path");
    }
}

TEST(ResolveRoot, DataFolderOrGivenFolder) {
    DataHome home;
    EXPECT_EQ(*resolve_root(std::nullopt), home.data_dir());
    EXPECT_EQ(*resolve_root(std::string()), home.data_dir());
    auto missing = resolve_root(std::string("/nonexistent/pelmora"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.message(),
              "Cartella non trovata (/nonexistent/pelmora): realpath: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pelmora
