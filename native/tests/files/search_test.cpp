// fs_search: matching rules, limits, skipped files, and never reading outside the root.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "files/search.h"
#include "support/temp_tree.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

std::vector<std::string> hit_lines(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.path + ":" + std::to_string(h.line) + ":" + h.text);
    return out;
}

TEST(Search, MatchingRules) {
    TempTree t;
    t.write("a.txt", "foo\n  FOO bar  \nnothing\n Foo\n");
    t.write("b/crlf.txt", "x\r\nfOo\r\nlast foo");
    t.write("c.txt", "Straße İstanbul KELVIN\u212A\n");
    t.write("latin1.txt", "foo caf\xE9\n");
    t.write("greek.txt", "ΟΔΟΣ ΚΑΙ\nη οδος.\nΣΑ\n");
    t.write("big.txt", std::string(1024 * 1024 + 1, 'f') + "foo\n");
    t.write("node_modules/m.js", "foo\n");

    struct Case {
        std::string query;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"   ", {}},
        {"", {}},
        {"Foo", {"a.txt:1:foo", "a.txt:2:FOO bar", "a.txt:4:Foo", "b/crlf.txt:2:fOo", "b/crlf.txt:3:last foo"}},
        {" foo", {"a.txt:2:FOO bar", "a.txt:4:Foo", "b/crlf.txt:3:last foo"}},  // blanks are matched, not trimmed
        {"foo\r", {}},  // the "\r" of a "\r\n" line end is not part of the line
        {"STRASSE", {}},
        {"straße", {"c.txt:1:Straße İstanbul KELVIN\u212A"}},
        {"i\u0307stanbul", {"c.txt:1:Straße İstanbul KELVIN\u212A"}},  // full lower-case mapping
        {"kelvink", {"c.txt:1:Straße İstanbul KELVIN\u212A"}},
        {"a\nb", {}},
        // A capital sigma that ends a word lower-cases to the final sigma.
        {"οδος", {"greek.txt:1:ΟΔΟΣ ΚΑΙ", "greek.txt:2:η οδος."}},
        {"ΟΔΟΣ", {"greek.txt:1:ΟΔΟΣ ΚΑΙ", "greek.txt:2:η οδος."}},
        {"σα", {"greek.txt:3:ΣΑ"}},
    };
    for (const Case& c : cases) {
        auto hits = search_files(t.str(), c.query, 5000);
        ASSERT_TRUE(hits.ok()) << hits.message();
        EXPECT_EQ(hit_lines(*hits), c.expected) << "query: " << c.query;
    }
}

TEST(Search, LimitAndHitText) {
    TempTree t;
    t.write("m.txt", "hit 1\nhit 2\nhit 3\nhit 4\nhit 5\n");
    t.write("long.txt", "  " + std::string(150, 'x') + "hit" + std::string(147, 'y') + "\n");
    for (std::size_t limit : {0u, 1u}) EXPECT_EQ(search_files(t.str(), "hit", limit)->size(), 1u) << limit;
    EXPECT_EQ(hit_lines(*search_files(t.str(), "hit", 3)),
              (std::vector<std::string>{"long.txt:1:" + std::string(150, 'x') + "hit" + std::string(87, 'y'),
                                        "m.txt:1:hit 1", "m.txt:2:hit 2"}));
    auto accented = TempTree();
    accented.write("a.txt", std::string(300, 'e') + "\xC3\xA8");  // 240 characters, not bytes
    accented.write("b.txt", std::string(239, 'e') + "\xC3\xA8\xC3\xA8");
    auto hits = search_files(accented.str(), "e", 10);
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[1].text, std::string(239, 'e') + "\xC3\xA8");
}

// Many files are searched by several threads: the hits still come in listing order, cut at
// the limit wherever it falls (inside a file or at its end), files that are not text skipped.
TEST(Search, ManyFilesKeepListingOrder) {
    TempTree t;
    std::vector<std::string> all;
    for (int i = 0; i < 600; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "d%d/f%03d.txt", i % 7, i);
        if (i % 50 == 7) {
            t.write(name, "hit \xFF\n");  // not UTF-8: never searched
            continue;
        }
        std::string text = "none\n";
        for (int k = 0; k < i % 3; ++k) text += "Hit " + std::to_string(k) + "\n";
        t.write(name, text);
    }
    for (int d = 0; d < 7; ++d) {
        for (int i = d; i < 600; i += 7) {
            if (i % 50 == 7) continue;
            for (int k = 0; k < i % 3; ++k) {
                char hit[64];
                std::snprintf(hit, sizeof hit, "d%d/f%03d.txt:%d:Hit %d", d, i, k + 2, k);
                all.push_back(hit);
            }
        }
    }
    for (std::size_t limit : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{101}, all.size() - 1,
                              all.size(), std::size_t{100000}}) {
        auto hits = search_files(t.str(), "hit", limit);
        ASSERT_TRUE(hits.ok()) << hits.message();
        std::vector<std::string> expected(all.begin(), all.begin() + std::min(limit, all.size()));
        EXPECT_EQ(hit_lines(*hits), expected) << "limit " << limit;
    }
}

// Links leading out of the root are never read; links inside are followed.
TEST(Search, StaysInsideRoot) {
    TempTree outer;
    fs::path root = outer.mkdir("w");
    outer.write("secret.txt", "needle outside\n");
    outer.write("w/inside.txt", "needle inside\n");
    outer.write("outdir/x.txt", "needle outside dir\n");
    outer.link("w/out-abs", outer / "secret.txt");
    outer.link("w/out-rel", "../secret.txt");
    outer.link("w/in-link", "inside.txt");
    outer.link("w/out-dir", outer / "outdir");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);  // must not block the search
    auto hits = search_files(root.string(), "needle", 100);
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(hit_lines(*hits), (std::vector<std::string>{"in-link:1:needle inside", "inside.txt:1:needle inside"}));
}

// A file swapped for a link to an outside file (and a folder for a link to an outside
// folder) while searches run: no search ever reads the outside content.
TEST(Search, LinkSwappedDuringSearch) {
    TempTree outer;
    fs::path root = outer.mkdir("w");
    outer.write("outside/f.txt", "SECRET outside\n");
    outer.write("outside.txt", "SECRET outside\n");
    for (int i = 0; i < 50; ++i) outer.write("w/pad" + std::to_string(i) + ".txt", "plain\n");
    outer.write("w/f.txt", "harmless\n");
    outer.write("w/d/f.txt", "harmless\n");
    outer.write("w/spare/f.txt", "harmless\n");
    outer.write("w/plain-file", "harmless\n");

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        bool link_in = false;
        while (!stop) {
            // rename() swaps atomically: the name is always either the file or the link.
            fs::path file_copy = root / "plain-file.tmp";
            if (!link_in) {
                fs::create_symlink(outer / "outside.txt", file_copy);
                fs::rename(file_copy, root / "f.txt");
                fs::remove(root / "d-tmp");
                fs::create_directory_symlink(outer / "outside", root / "d-tmp");
                fs::rename(root / "d", root / "spare-d");
                fs::rename(root / "d-tmp", root / "d");
            } else {
                std::ofstream(file_copy) << "harmless\n";
                fs::rename(file_copy, root / "f.txt");
                fs::remove(root / "d");
                fs::rename(root / "spare-d", root / "d");
            }
            link_in = !link_in;
        }
    });
    std::string leaked;
    for (int i = 0; i < 300 && leaked.empty(); ++i) {
        auto hits = search_files(root.string(), "secret", 100);
        if (!hits.ok()) leaked = hits.message();
        else if (!hits->empty()) leaked = hits->front().path;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(leaked, "");
}

}  // namespace
}  // namespace pelmora
