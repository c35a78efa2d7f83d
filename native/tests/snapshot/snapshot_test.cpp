// Work-folder snapshots: limits, the manifest, a full round trip checked with diff -r,
// and what a restore must leave alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

#include "files/beneath.h"
#include "snapshot/manifest.h"
#include "snapshot/snapshot.h"
#include "support/scratch_fs.h"
#include "support/temp_tree.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::DataHome;
using testing::read_all;
using testing::TempTree;

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

void sized_file(const fs::path& p, off_t size) {
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

using Lists = std::pair<std::vector<std::string>, std::vector<std::string>>;
Lists lists(const RestoreSummary& s) { return {s.restored, s.deleted}; }

TEST(Snapshot, Identifiers) {
    DataHome home;
    TempTree work;
    for (const std::string& bad : std::vector<std::string>{"", std::string(65, 'a'), "a.b", "caffè", "../x"}) {
        EXPECT_EQ(snapshot_create(work.str(), bad, "ok").message(), "Identificativo non valido: " + bad);
        EXPECT_EQ(snapshot_delete("ok", bad).message(), "Identificativo non valido: " + bad);
    }
    EXPECT_EQ(snapshot_restore(work.str(), "c h", "i d", RestoreMode::DryRun).message(),
              "Identificativo non valido: c h");
    EXPECT_TRUE(snapshot_create(work.str(), "Ab_9-x", std::string(64, 'z')).ok());
    // Never-used identifiers: restore finds nothing, delete succeeds.
    EXPECT_EQ(snapshot_restore(work.str(), "chat", "never", RestoreMode::Apply).message(), "Istantanea non trovata");
    EXPECT_TRUE(snapshot_delete("chat", "never").ok());
    EXPECT_EQ(snapshot_create("", "c", "i").message(),
              "Cartella non trovata: realpath: No such file or directory (os error 2)");
}

TEST(Snapshot, EmptyFolderAndSizeLimits) {
    DataHome home;
    TempTree work;
    auto empty = snapshot_create(work.str(), "c", "empty");
    ASSERT_TRUE(empty.ok()) << empty.message();
    EXPECT_TRUE(empty->complete);
    EXPECT_EQ(empty->files, 0u);
    EXPECT_EQ(read_all(home.data_dir() / "snapshots/c/empty/manifest.json"), R"({"files":[],"skipped":[]})");

    sized_file(work / "exact.bin", 5 * 1024 * 1024);
    sized_file(work / "over.bin", 5 * 1024 * 1024 + 1);
    auto capped = snapshot_create(work.str(), "c", "capped");
    ASSERT_TRUE(capped.ok());
    EXPECT_EQ(capped->files, 1u);
    EXPECT_EQ(capped->bytes, 5u * 1024 * 1024);
    EXPECT_EQ(read_all(home.data_dir() / "snapshots/c/capped/manifest.json"),
              R"({"files":["exact.bin"],"skipped":["over.bin"]})");

    for (int i = 0; i < 40; ++i) sized_file(work / ("many/f" + std::to_string(i)), 5 * 1024 * 1024);
    auto given_up = snapshot_create(work.str(), "c", "big");
    ASSERT_TRUE(given_up.ok());
    EXPECT_FALSE(given_up->complete);
    EXPECT_EQ(given_up->files, 0u);
    EXPECT_GT(given_up->bytes, 200u * 1024 * 1024);
    EXPECT_FALSE(fs::exists(home.data_dir() / "snapshots/c/big"));
}

TEST(Snapshot, RoundTripWithDryRun) {
    DataHome home;
    TempTree t;
    fs::path work = t.mkdir("work");
    t.write("work/a.txt", "alpha");
    t.write("work/c.txt", "gamma");
    t.write("work/src/deep/x.js", "let x = 1;");
    t.write("work/src/run.sh", "#!/bin/sh");
    fs::permissions(work / "src/run.sh", fs::perms(0755));
    t.write("work/node_modules/m/index.js", "module");
    t.write("work/.git/HEAD", "ref");
    t.link("work/alias.txt", "a.txt");
    ASSERT_EQ(::system(("cp -a " + work.string() + " " + (t / "original").string()).c_str()), 0);

    auto created = snapshot_create(work.string(), "chat1", "turn1");
    ASSERT_TRUE(created.ok()) << created.message();
    EXPECT_EQ(created->files, 4u);
    EXPECT_FALSE(fs::exists(home.data_dir() / "snapshots/chat1/turn1/files/node_modules"));
    EXPECT_FALSE(fs::exists(home.data_dir() / "snapshots/chat1/turn1/files/.git"));

    t.write("work/a.txt", "alpha edited");
    t.write("work/b.txt", "new file");
    fs::remove(work / "c.txt");
    t.write("work/newdir/made.txt", "made later");
    fs::permissions(work / "src/run.sh", fs::perms(0644));
    t.write("work/node_modules/m/later.js", "ignored folders are left alone");
    ASSERT_EQ(::system(("cp -a " + work.string() + " " + (t / "changed").string()).c_str()), 0);

    const Lists expected{{"a.txt", "c.txt", "src/run.sh"}, {"b.txt", "newdir/made.txt"}};
    auto dry = snapshot_restore(work.string(), "chat1", "turn1", RestoreMode::DryRun);
    ASSERT_TRUE(dry.ok()) << dry.message();
    EXPECT_EQ(lists(*dry), expected);
    EXPECT_EQ(run("diff -r " + (t / "changed").string() + " " + work.string()), "");  // nothing changed

    auto real = snapshot_restore(work.string(), "chat1", "turn1", RestoreMode::Apply);
    ASSERT_TRUE(real.ok()) << real.message();
    EXPECT_EQ(lists(*real), expected);
    // Back as it was, except the folder made later (kept, emptied) and the ignored folder.
    EXPECT_EQ(run("diff -r -x newdir -x node_modules " + (t / "original").string() + " " + work.string()), "");
    EXPECT_TRUE(fs::is_directory(work / "newdir"));
    EXPECT_TRUE(fs::is_empty(work / "newdir"));
    EXPECT_TRUE(fs::exists(work / "node_modules/m/later.js"));
    EXPECT_EQ(testing::mode_of(work / "src/run.sh"), 0755u);  // same bytes, but its mode is put back too

    auto again = snapshot_restore(work.string(), "chat1", "turn1", RestoreMode::Apply);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(lists(*again), Lists{});

    ASSERT_TRUE(snapshot_delete("chat1", "turn1").ok());
    EXPECT_FALSE(fs::exists(home.data_dir() / "snapshots/chat1/turn1"));
    EXPECT_TRUE(fs::exists(home.data_dir() / "snapshots/chat1"));
}

// A restore acts only on the folder its snapshot was taken from. Here the work folder's
// path is a link that comes to name another folder after the confirmed dry run: the
// restore refuses and neither folder changes. A folder made anew at the old path (same
// name, another folder) is refused the same way.
TEST(Snapshot, RestoreOnlyOnItsOwnFolder) {
    DataHome home;
    TempTree t;
    t.write("first/a.txt", "alpha");
    t.write("second/keep.txt", "never in the first folder");
    t.write("second/notes.md", "nor this");
    t.link("work", "first");
    ASSERT_TRUE(snapshot_create((t / "work").string(), "c", "s").ok());
    t.write("first/a.txt", "edited");
    auto dry = snapshot_restore((t / "work").string(), "c", "s", RestoreMode::DryRun);
    ASSERT_TRUE(dry.ok());
    EXPECT_EQ(lists(*dry), (Lists{{"a.txt"}, {}}));

    const std::string refused =
        "Il ripristino non è stato eseguito: la cartella di lavoro non è quella da cui è stata presa l'istantanea.";
    fs::remove(t / "work");
    t.link("work", "second");
    EXPECT_EQ(snapshot_restore((t / "work").string(), "c", "s", RestoreMode::Apply, *dry).message(), refused);
    EXPECT_EQ(snapshot_restore((t / "work").string(), "c", "s", RestoreMode::DryRun).message(), refused);
    EXPECT_EQ(run("ls " + (t / "second").string()), "keep.txt\nnotes.md\n");
    EXPECT_EQ(read_all(t / "first/a.txt"), "edited");

    fs::rename(t / "first", t / "moved");
    t.write("first/b.txt", "a new folder under the old name");
    EXPECT_EQ(snapshot_restore((t / "first").string(), "c", "s", RestoreMode::Apply).message(), refused);
    EXPECT_EQ(run("ls " + (t / "first").string()), "b.txt\n");
    // The folder itself, moved, is still the snapshot's.
    auto moved = snapshot_restore((t / "moved").string(), "c", "s", RestoreMode::Apply, *dry);
    ASSERT_TRUE(moved.ok()) << moved.message();
    EXPECT_EQ(read_all(t / "moved/a.txt"), "alpha");
}

// Where the file system keeps no birth time (ext2/3, NFSv3), a work folder removed and made
// again at the same path takes the inode number of the old one: it is still another folder,
// and the restore refuses it instead of deleting the new folder's files.
TEST(Snapshot, RestoreRefusesAFolderMadeAgainWithoutBirthTimes) {
    PELMORA_SCRATCH_FS(scratch, testing::ScratchKind::Ext2NoBirth);
    DataHome home;
    fs::path work = scratch.path() / "lavoro";
    fs::create_directory(work);
    std::ofstream(work / "a.txt") << "alpha";
    ASSERT_TRUE(snapshot_create(work.string(), "c", "s").ok());
    struct stat st;
    ASSERT_EQ(::stat(work.c_str(), &st), 0);
    ino_t before = st.st_ino;
    fs::remove_all(work);
    fs::create_directory(work);
    ASSERT_EQ(::stat(work.c_str(), &st), 0);
    ASSERT_EQ(st.st_ino, before) << "the folder made again should take the same inode number here";
    std::ofstream(work / "nuovo.txt") << "the new folder's own file";

    const std::string refused =
        "Il ripristino non è stato eseguito: la cartella di lavoro non è quella da cui è stata presa l'istantanea.";
    auto dry = snapshot_restore(work.string(), "c", "s", RestoreMode::DryRun);
    ASSERT_FALSE(dry.ok()) << "the dry run took the new folder for the snapshot's";
    EXPECT_EQ(dry.message(), refused);
    auto applied = snapshot_restore(work.string(), "c", "s", RestoreMode::Apply);
    EXPECT_FALSE(applied.ok()) << "the restore acted on the new folder";
    if (!applied.ok()) {
        EXPECT_EQ(applied.message(), refused);
    }
    EXPECT_EQ(run("ls " + work.string()), "nuovo.txt\n");
    // The folder the snapshot was taken from, unchanged, still restores there.
    ASSERT_TRUE(snapshot_create(work.string(), "c", "t").ok());
    std::ofstream(work / "nuovo.txt") << "edited";
    auto restored = snapshot_restore(work.string(), "c", "t", RestoreMode::Apply);
    ASSERT_TRUE(restored.ok()) << restored.message();
    EXPECT_EQ(read_all(work / "nuovo.txt"), "the new folder's own file");
}

// The real restore changes nothing unless its lists are still those of the dry run the
// person confirmed; a file that appeared since is then neither deleted nor touched.
TEST(Snapshot, RestoreStopsWhenTheListsChanged) {
    DataHome home;
    TempTree work;
    work.write("a.txt", "alpha");
    ASSERT_TRUE(snapshot_create(work.str(), "c", "s").ok());
    work.write("a.txt", "edited");
    work.write("new.txt", "made by the turn");
    auto dry = snapshot_restore(work.str(), "c", "s", RestoreMode::DryRun);
    ASSERT_TRUE(dry.ok());
    EXPECT_EQ(lists(*dry), (Lists{{"a.txt"}, {"new.txt"}}));

    work.write("later.txt", "the person's, written after the confirmation");
    auto changed = snapshot_restore(work.str(), "c", "s", RestoreMode::Apply, *dry);
    EXPECT_EQ(changed.message(),
              "Il ripristino non è stato eseguito: i file da ripristinare o da eliminare non sono più quelli "
              "confermati.");
    EXPECT_EQ(read_all(work / "a.txt"), "edited");
    EXPECT_EQ(read_all(work / "new.txt"), "made by the turn");
    EXPECT_EQ(read_all(work / "later.txt"), "the person's, written after the confirmation");

    auto again = snapshot_restore(work.str(), "c", "s", RestoreMode::DryRun);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(lists(*again), (Lists{{"a.txt"}, {"later.txt", "new.txt"}}));
    auto confirmed = snapshot_restore(work.str(), "c", "s", RestoreMode::Apply, *again);
    ASSERT_TRUE(confirmed.ok()) << confirmed.message();
    EXPECT_EQ(run("ls " + work.str()), "a.txt\n");
    EXPECT_EQ(read_all(work / "a.txt"), "alpha");
}

TEST(Snapshot, WhatRestoreLeavesAloneAndItsFailures) {
    DataHome home;
    TempTree work;
    sized_file(work / "huge.bin", 6 * 1024 * 1024);
    work.write("kept.txt", "k");
    work.write("lost.txt", "l");
    ASSERT_TRUE(snapshot_create(work.str(), "c", "s").ok());

    sized_file(work / "huge.bin", 7 * 1024 * 1024);  // skipped and changed: left alone
    fs::remove(home.data_dir() / "snapshots/c/s/files/lost.txt");
    auto dry = snapshot_restore(work.str(), "c", "s", RestoreMode::DryRun);
    ASSERT_TRUE(dry.ok());
    EXPECT_EQ(lists(*dry), (Lists{{"lost.txt"}, {}}));
    EXPECT_EQ(snapshot_restore(work.str(), "c", "s", RestoreMode::Apply).message(),
              "Ripristino di lost.txt non riuscito: openat: No such file or directory (os error 2)");
    EXPECT_EQ(fs::file_size(work / "huge.bin"), 7u * 1024 * 1024);
}

// The data folder inside the snapshotted folder is neither copied nor rolled back.
TEST(Snapshot, DataFolderLeftOut) {
    DataHome home;
    const TempTree& t = home.tree();  // the data folder is <t>/data/Pelmora
    t.write("project.txt", "p");
    t.write("data/Pelmora/chats/c1.json", "{}");
    auto created = snapshot_create(t.str(), "c", "s");
    ASSERT_TRUE(created.ok()) << created.message();
    EXPECT_EQ(read_all(home.data_dir() / "snapshots/c/s/manifest.json"), R"({"files":["project.txt"],"skipped":[]})");

    t.write("data/Pelmora/chats/c2.json", "{}");
    auto restored = snapshot_restore(t.str(), "c", "s", RestoreMode::Apply);
    ASSERT_TRUE(restored.ok()) << restored.message();
    EXPECT_EQ(lists(*restored), Lists{});
    EXPECT_TRUE(fs::exists(home.data_dir() / "chats/c2.json"));
}

// Wherever the data folder lies (the work folder itself, above it, below it), nothing of
// it is copied, and a restore never writes, rolls back or removes anything in it.
TEST(Snapshot, DataFolderNeverTakesPart) {
    DataHome home;
    const TempTree& t = home.tree();
    const fs::path data = home.data_dir();
    t.write("data/Pelmora/config.json", "{\"v\":2}");
    t.write("data/Pelmora/chats/c1.json", "{}");
    t.write("data/Pelmora/workspace/proj/main.c", "int main;");
    t.write("project.txt", "p");
    // A snapshot of another folder that holds the data folder's names, to restore into it.
    TempTree other;
    other.write("config.json", "{\"v\":1}");
    other.write("chats/c0.json", "{}");
    ASSERT_TRUE(snapshot_create(other.str(), "o", "s").ok());

    struct Case {
        std::string name;
        fs::path root;
        std::string manifest;  // of a snapshot of `root`
    };
    const Case cases[] = {
        {"root", data, R"({"files":[],"skipped":[]})"},
        {"parent", data / "workspace/proj", R"({"files":[],"skipped":[]})"},
        {"child", t.path(), R"({"files":["project.txt"],"skipped":[]})"},
    };
    for (const Case& c : cases) {
        auto created = snapshot_create(c.root.string(), "c", c.name);
        ASSERT_TRUE(created.ok()) << c.name << ": " << created.message();
        EXPECT_EQ(read_all(data / "snapshots/c" / c.name / "manifest.json"), c.manifest) << c.name;

        t.write("data/Pelmora/chats/later.json", "{}");
        t.write("data/Pelmora/workspace/proj/later.c", "x");
        for (RestoreMode mode : {RestoreMode::DryRun, RestoreMode::Apply}) {
            auto restored = snapshot_restore(c.root.string(), "c", c.name, mode);
            ASSERT_TRUE(restored.ok()) << c.name << ": " << restored.message();
            EXPECT_EQ(lists(*restored), Lists{}) << c.name;
        }
        if (c.name != "child") {
            auto foreign = snapshot_restore(c.root.string(), "o", "s", RestoreMode::Apply);
            ASSERT_TRUE(foreign.ok()) << c.name << ": " << foreign.message();
            EXPECT_EQ(lists(*foreign), Lists{}) << c.name;
        }
        EXPECT_EQ(read_all(data / "config.json"), "{\"v\":2}") << c.name;
        EXPECT_TRUE(fs::exists(data / "chats/later.json")) << c.name;
        EXPECT_TRUE(fs::exists(data / "workspace/proj/later.c")) << c.name;
        EXPECT_TRUE(fs::exists(data / "snapshots/c" / c.name / "manifest.json")) << c.name;
        EXPECT_FALSE(fs::exists(data / "chats/c0.json")) << c.name;
    }
}

// Names go back exactly as the walk gave them: no trimming, no ":" rule, and a link that
// now stands where a file or a folder was is replaced, never written through.
TEST(Snapshot, RestoreActsOnTheWalkedNames) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;     // the work folder when snapshotted
        std::function<void(const TempTree&)> change;  // what happens afterwards
        Lists expected;                               // restored, deleted
        std::map<std::string, std::string> after;     // files checked after the restore
    };
    const Case cases[] = {
        {"blank at the end",
         {{"notes.md", "n"}},
         [](const TempTree& w) { w.write("notes.md ", "new"); },
         {{}, {"notes.md "}},
         {{"notes.md", "n"}}},
        {"blank at the start",
         {{" a.txt", "spaced"}, {"a.txt", "plain"}},
         [](const TempTree& w) { w.write(" a.txt", "edited"); },
         {{" a.txt"}, {}},
         {{" a.txt", "spaced"}, {"a.txt", "plain"}}},
        {"colon in a name",
         {{"backup 12:30.txt", "b"}, {"x.txt", "x"}},
         [](const TempTree& w) {
             w.write("backup 12:30.txt", "edited");
             w.write("later 13:00.txt", "new");
         },
         {{"backup 12:30.txt"}, {"later 13:00.txt"}},
         {{"backup 12:30.txt", "b"}, {"x.txt", "x"}}},
        {"link in place of a file",
         {{"a.txt", "A"}, {"b.txt", "B"}},
         [](const TempTree& w) {
             fs::remove(w / "a.txt");
             w.link("a.txt", "b.txt");
         },
         {{"a.txt"}, {}},
         {{"a.txt", "A"}, {"b.txt", "B"}}},
        {"link in place of a folder",
         {{"src/x.txt", "X"}, {"other/x.txt", "O"}},
         [](const TempTree& w) {
             fs::remove_all(w / "src");
             w.link("src", "other");
         },
         {{"src/x.txt"}, {}},
         {{"src/x.txt", "X"}, {"other/x.txt", "O"}}},
    };
    for (bool openat2 : {true, false}) {
        allow_openat2(openat2);
        SCOPED_TRACE(openat2 ? "openat2" : "walk name by name");
        for (const Case& c : cases) {
            DataHome home;
            TempTree work;
            for (const auto& [name, content] : c.files) work.write(name, content);
            ASSERT_TRUE(snapshot_create(work.str(), "c", "s").ok()) << c.name;
            c.change(work);
            auto dry = snapshot_restore(work.str(), "c", "s", RestoreMode::DryRun);
            ASSERT_TRUE(dry.ok()) << c.name << ": " << dry.message();
            EXPECT_EQ(lists(*dry), c.expected) << c.name;
            auto real = snapshot_restore(work.str(), "c", "s", RestoreMode::Apply);
            ASSERT_TRUE(real.ok()) << c.name << ": " << real.message();
            EXPECT_EQ(lists(*real), c.expected) << c.name;
            for (const auto& [name, content] : c.after) {
                EXPECT_FALSE(fs::is_symlink(work / name)) << c.name << ": " << name;
                EXPECT_EQ(read_all(work / name), content) << c.name << ": " << name;
            }
            EXPECT_FALSE(fs::exists(fs::symlink_status(work / "notes.md "))) << c.name;
            auto again = snapshot_restore(work.str(), "c", "s", RestoreMode::DryRun);
            ASSERT_TRUE(again.ok());
            EXPECT_EQ(lists(*again), Lists{}) << c.name;
        }
    }
    allow_openat2(true);
}

// A name that is not UTF-8 cannot travel through the manifest: it is reported among the
// skipped files, never copied, and a restore leaves it in place.
TEST(Snapshot, NonUtf8NamesSkippedAndReported) {
    DataHome home;
    TempTree work;
    work.write("ok.txt", "ok");
    work.write(std::string("bad\xFF.txt"), "bad");
    work.write(std::string("dir\xFE/inner.txt"), "inner");
    auto created = snapshot_create(work.str(), "c", "s");
    ASSERT_TRUE(created.ok()) << created.message();
    EXPECT_EQ(created->files, 1u);
    auto manifest = parse_manifest(read_all(home.data_dir() / "snapshots/c/s/manifest.json"));
    ASSERT_TRUE(manifest.ok());
    std::sort(manifest->skipped.begin(), manifest->skipped.end());
    EXPECT_EQ(manifest->skipped, (std::vector<std::string>{"bad\xEF\xBF\xBD.txt", "dir\xEF\xBF\xBD"}));
    auto restored = snapshot_restore(work.str(), "c", "s", RestoreMode::Apply);
    ASSERT_TRUE(restored.ok()) << restored.message();
    EXPECT_EQ(lists(*restored), Lists{});
    EXPECT_TRUE(fs::exists(work / std::string("bad\xFF.txt")));
}

TEST(Manifest, ReaderErrors) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {R"({"files":[]})", "missing field `skipped` at line 1 column 12"},
        {R"({"skipped":[]})", "missing field `files` at line 1 column 14"},
        {"{\"files\":[],\n\"files\":[],\"skipped\":[]}", "duplicate field `files` at line 2 column 7"},
        {R"({"files":5,"skipped":[]})", "invalid type: integer `5`, expected a sequence at line 1 column 10"},
        {R"({"files":[1],"skipped":[]})", "invalid type: integer `1`, expected a string at line 1 column 11"},
        {R"({"files":[],"skipped":[]} x)", "trailing characters at line 1 column 27"},
        {"", "EOF while parsing a value at line 1 column 0"},
        // Containers where a list or one of its texts belongs, and the record not an object.
        {R"({"files":{},"skipped":[]})", "invalid type: map, expected a sequence at line 1 column 11"},
        {R"({"files":["a",["b"]],"skipped":[]})", "invalid type: sequence, expected a string at line 1 column 19"},
        {R"([])", "invalid type: sequence, expected struct Manifest at line 1 column 2"},
        // Syntax faults, also inside a key that is skipped.
        {R"({"files":["a",],"skipped":[]})", "trailing comma at line 1 column 15"},
        {R"({"files":["a"] "skipped":[]})", "expected `,` or `}` at line 1 column 16"},
        {R"({"x":{"a" 1},"files":[],"skipped":[]})", "expected `:` at line 1 column 11"},
        {R"({"files":["a")", "EOF while parsing a list at line 1 column 13"},
        {R"({"files":["\u00zz"],"skipped":[]})", "invalid escape at line 1 column 16"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_manifest(c.text).message(), c.error) << c.text;

    // Deep nesting under a skipped key is refused where it goes too deep, not recursed into.
    std::string deep =
        R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"files":[],"skipped":[]})";
    EXPECT_TRUE(parse_manifest(deep).message().starts_with("recursion limit exceeded at line 1 column "));

    auto ok = parse_manifest(R"({"extra":{"a":[1,2.5,null,true]},"skipped":["s\u00e8"],"files":["a\/b"]})");
    ASSERT_TRUE(ok.ok()) << ok.message();
    EXPECT_EQ(ok->files, std::vector<std::string>{"a/b"});
    EXPECT_EQ(ok->skipped, std::vector<std::string>{"s\xC3\xA8"});
    EXPECT_EQ(serialize_manifest(*ok), R"({"files":["a/b"],"skipped":["sè"]})");
}

// The compact line the program writes is read by a quicker road; it must give what the
// general reader gives, and leave to it every text it does not take whole.
TEST(Manifest, CompactLineReadsAsAnyOther) {
    using Names = std::vector<std::string>;
    Manifest odd{{"a/b", "c d", "s\xC3\xA8", "q\"uote", "back\\slash", "tab\there", "\x7F", ""}, {"x/y"}};
    auto again = parse_manifest(serialize_manifest(odd));
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(again->files, odd.files);
    EXPECT_EQ(again->skipped, odd.skipped);

    struct Case {
        std::string text;
        Names files;  // the error's start when `error` is set
        bool error = false;
    };
    const Case cases[] = {
        {R"({"files":[],"skipped":[]})", {}},
        {R"({"files":["a","b/c"],"skipped":["d"]})", {"a", "b/c"}},
        {R"({"files":["a\"b"],"skipped":[]})", {"a\"b"}},
        {R"({"files":["a\u0041"],"skipped":[]})", {"aA"}},
        {"{\"files\":[\"a\"],\"skipped\":[]}\n", {"a"}},
        {R"({"files":["a"], "skipped":[]})", {"a"}},
        {"{\"files\":[\"a\tb\"],\"skipped\":[]}", {}, true},
        {"{\"files\":[\"a\xFF\"],\"skipped\":[]}", {}, true},
        {R"({"files":["a"],"skipped":[]}})", {}, true},
        {R"({"files":["a"],"skipped":[],"files":[]})", {}, true},
        {R"({"files":["a"],"skipped":["b")", {}, true},
    };
    for (const Case& c : cases) {
        auto read = parse_manifest(c.text);
        EXPECT_EQ(read.ok(), !c.error) << c.text;
        if (read.ok()) {
            EXPECT_EQ(read->files, c.files) << c.text;
        }
    }
}

}  // namespace
}  // namespace pelmora
