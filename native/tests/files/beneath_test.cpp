// Lookups beneath an opened folder: where each kind of link leads, by openat2 and by the
// name-by-name walk used where the kernel has no openat2.
#include <gtest/gtest.h>

#include "files/beneath.h"
#include "files/files.h"
#include "support/temp_tree.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

TEST(Beneath, LinksLeadOnlyInside) {
    TempTree outer;
    fs::path root = outer.mkdir("w");
    outer.write("secret.txt", "s");
    outer.mkdir("w2");
    outer.write("w/real/inside.txt", "inside");
    outer.link("w/rel-link.txt", "real/inside.txt");
    outer.link("w/abs-link.txt", root / "real/inside.txt");
    outer.link("w/alias", "real");
    outer.link("w/self", root);
    outer.link("w/real/up", "..");
    outer.link("w/up", "..");
    outer.link("w/out-abs", outer / "secret.txt");
    outer.link("w/out-rel", "../secret.txt");
    outer.link("w/out-dir", outer / "w2");
    outer.link("w/sibling", "../w2");
    outer.link("w/dangling", "missing.txt");
    outer.link("w/loop-a", "loop-b");
    outer.link("w/loop-b", "loop-a");

    struct Case {
        std::string path;
        std::string expected;  // the file's text, "-" for no such file, or "!" + error
    };
    const std::string out = "!Percorso fuori dalla cartella consentita: ";
    const Case cases[] = {
        {"real/inside.txt", "inside"},
        {"rel-link.txt", "inside"},
        {"abs-link.txt", "inside"},
        {"alias/inside.txt", "inside"},
        {"self/real/inside.txt", "inside"},
        {"real/up/real/inside.txt", "inside"},
        {"self/self/alias/../alias/inside.txt", "inside"},
        {"real/missing.txt", "-"},
        {"alias/missing.txt", "-"},
        {"real/inside.txt/x", "-"},
        {"up/secret.txt", out + "up/secret.txt"},
        {"out-abs", out + "out-abs"},
        {"out-rel", out + "out-rel"},
        {"out-dir/x", out + "out-dir/x"},
        {"sibling/x", out + "sibling/x"},
        {"dangling", out + "dangling"},
        {"loop-a", out + "loop-a"},
    };
    for (bool openat2 : {true, false}) {
        allow_openat2(openat2);
        for (const Case& c : cases) {
            auto r = read_file(root.string(), c.path);
            std::string got = !r.ok() ? "!" + r.message() : r->has_value() ? **r : "-";
            EXPECT_EQ(got, c.expected) << c.path << (openat2 ? " (openat2)" : " (walk)");
        }
    }
    allow_openat2(true);
}

// Writes through links inside the folder land on their targets; a new file below a
// linked folder is made in the real folder; the base folder itself is never a file.
TEST(Beneath, EntriesForWritesAndDeletes) {
    TempTree outer;
    fs::path root = outer.mkdir("w");
    outer.write("w/real/inside.txt", "old");
    outer.link("w/alias", "real");
    outer.link("w/file-link", "real/inside.txt");
    outer.link("w/self", root);
    for (bool openat2 : {true, false}) {
        allow_openat2(openat2);
        ASSERT_TRUE(write_file(root.string(), "file-link", "via link").ok());
        EXPECT_TRUE(fs::is_symlink(root / "file-link"));
        EXPECT_EQ(testing::read_all(root / "real/inside.txt"), "via link");
        ASSERT_TRUE(write_file(root.string(), "alias/deep/new.txt", "n").ok());
        EXPECT_EQ(testing::read_all(root / "real/deep/new.txt"), "n");
        EXPECT_EQ(write_file(root.string(), "self", "x").message(), "«self» è una cartella");
        EXPECT_EQ(delete_path(root.string(), "self/..").message(), "Non è possibile eliminare la cartella principale");
        ASSERT_TRUE(delete_path(root.string(), "alias/deep").ok());
        EXPECT_FALSE(fs::exists(root / "real/deep"));
    }
    allow_openat2(true);
}

}  // namespace
}  // namespace pelmora
