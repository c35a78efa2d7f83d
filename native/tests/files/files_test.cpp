// Listing, reading, writing and deleting files in a work folder or the data folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "files/file_ops.h"
#include "files/files.h"
#include "support/temp_tree.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::DataHome;
using testing::read_all;
using testing::TempTree;

// Adds a trailing "/" to folders, so one vector comparison checks the order and the kind of each
// entry together: folder "A" becomes "A/", file "a.txt" stays as it is.
std::vector<std::string> paths_of(const std::vector<FileEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path + (e.is_dir ? "/" : ""));
    return out;
}

TEST(ListFiles, OrderIgnoredFoldersAndLinks) {
    TempTree t;
    t.write("b.txt", "bb");
    t.write("a.txt", "a");
    t.write("A/x.md", "x");
    t.write("node_modules/pkg/index.js", "");
    t.write(".git/HEAD", "");
    t.write("src/main.rs", "fn main() {}");
    t.link("loop", t.path());  // a link to a folder: listed as a file, never entered
    t.link("src-alias", "src");

    // Entries are sorted by name within each folder, with each folder's contents right after it.
    // That is why "src/" and "src/main.rs" come before "src-alias", even though the byte "-" sorts
    // before "/". Names sort by byte, so ".git" comes before "A" and "A" before "a". ".git" and
    // "node_modules" are listed but not entered, and links carry no "/".
    auto all = list_files(t.str(), "", true);
    ASSERT_TRUE(all.ok()) << all.message();
    EXPECT_EQ(paths_of(*all), (std::vector<std::string>{".git/", "A/", "A/x.md", "a.txt", "b.txt", "loop",
                                                        "node_modules/", "src/", "src/main.rs", "src-alias"}));
    // Index 4 is "b.txt", written as "bb", so its size is 2.
    EXPECT_EQ((*all)[4].size, 2u);
    // Index 1 is the folder "A/", which reports size 0.
    EXPECT_EQ((*all)[1].size, 0u);

    auto top = list_files(t.str(), "", false);
    ASSERT_TRUE(top.ok());
    // At the top level a path relative to the root is the bare name, so name and path match for
    // each entry.
    for (const auto& e : *top) EXPECT_EQ(e.name, e.path);

    // Paths are relative to the root; a link to a folder of the root lists that folder.
    EXPECT_EQ(paths_of(*list_files(t.str(), "src", false)), std::vector<std::string>{"src/main.rs"});
    EXPECT_EQ(paths_of(*list_files(t.str(), "src-alias", false)), std::vector<std::string>{"src/main.rs"});

    // A missing folder gives an empty listing rather than an error. A file given as the folder
    // fails with the text of openat's errno.
    EXPECT_TRUE(list_files(t.str(), "missing", true)->empty());
    auto file = list_files(t.str(), "a.txt", false);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.message(), "openat: Not a directory (os error 20)");
}

TEST(ListFiles, CapsAtFiveThousandInPreOrder) {
    TempTree t;
    // The zero-padded names make byte order match numeric order. With 6000 files and a cap of
    // 5000, the kept entries are f00000 to f04999.
    for (int i = 0; i < 6000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d", i);
        ::close(::open((t / name).c_str(), O_CREAT | O_WRONLY, 0644));
    }
    auto all = list_files(t.str(), "", true);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 5000u);
    EXPECT_EQ(all->back().name, "f04999");
}

// A listing of paths only goes on from the last path of a page wherever it lies, with the
// listing's order and rules: folders not answered, ignored ones not entered, links listed.
TEST(ListFilePaths, PagesResumeAfterTheLastPathAtAnyDepth) {
    // Only files appear in a paths listing. "node_modules" is skipped, the empty folder "d" adds
    // nothing, "loop" counts as a file, and "a/deep/..." comes before "a/x.md" because "deep"
    // sorts before "x.md".
    TempTree t;
    t.write("b.txt", "");
    t.write("a/x.md", "");
    t.write("a/deep/y.md", "");
    t.write("a/deep/z.md", "");
    t.write("a/z.md", "");
    t.write("node_modules/pkg/index.js", "");
    t.write("c/empty/.keep", "");
    t.link("loop", t.path());
    fs::create_directory(t / "d");
    const std::vector<std::string> all{"a/deep/y.md", "a/deep/z.md",   "a/x.md", "a/z.md",
                                       "b.txt",       "c/empty/.keep", "loop"};

    auto whole = list_file_paths(t.str(), "", true, "");
    ASSERT_TRUE(whole.ok()) << whole.message();
    EXPECT_EQ(whole->paths, all);
    EXPECT_TRUE(whole->complete);
    // Each path as a page's last one: the next page answers exactly those after it.
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Resuming after all[i] must give exactly all[i+1..end]; after the last path, "loop", that
        // is an empty page.
        auto rest = list_file_paths(t.str(), "", true, all[i]);
        ASSERT_TRUE(rest.ok()) << rest.message();
        EXPECT_EQ(rest->paths, std::vector<std::string>(all.begin() + i + 1, all.end())) << all[i];
    }
    // A last path that is gone meanwhile still places the page.
    EXPECT_EQ(list_file_paths(t.str(), "", true, "a/deep/w.md")->paths,
              std::vector<std::string>(all.begin(), all.end()));
    // With "a" as the folder, paths keep their "a/" prefix and a resume path is given in the same
    // form.
    EXPECT_EQ(list_file_paths(t.str(), "a", true, "a/x.md")->paths, std::vector<std::string>{"a/z.md"});
    EXPECT_EQ(list_file_paths(t.str(), "a", false, "")->paths, (std::vector<std::string>{"a/x.md", "a/z.md"}));
    // A resume path outside the listed folder is refused rather than answered with an empty page.
    EXPECT_EQ(list_file_paths(t.str(), "a", true, "b.txt").message(), "«b.txt» non è in «a»");
    EXPECT_TRUE(list_file_paths(t.str(), "missing", true, "")->paths.empty());
}

TEST(ListFilePaths, CapsAPageAtItsPathCount) {
    TempTree t;
    for (int d = 0; d < 3; ++d) fs::create_directory(t / ("d" + std::to_string(d)));
    // The loop's "<=" makes kPathPageCap + 1 files, spread over d0, d1 and d2 by i % 3. The first
    // page fills to the cap and leaves exactly one path for a second, complete page.
    for (std::size_t i = 0; i <= kPathPageCap; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "d%zu/f%06zu", i % 3, i);
        ::close(::open((t / name).c_str(), O_CREAT | O_WRONLY, 0644));
    }
    auto first = list_file_paths(t.str(), "", true, "");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->paths.size(), kPathPageCap);
    EXPECT_FALSE(first->complete);
    auto rest = list_file_paths(t.str(), "", true, first->paths.back());
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(rest->paths.size(), 1u);
    EXPECT_TRUE(rest->complete);
}

TEST(ReadFile, TextRules) {
    TempTree t;
    // Exactly 2 MiB is read; one byte more is refused. The size in the message is in whole KB, so
    // 2097153 bytes also shows as 2048 KB.
    t.write("exact.txt", std::string(2 * 1024 * 1024, 'a'));
    t.write("over.txt", std::string(2 * 1024 * 1024 + 1, 'a'));
    // Two byte-order marks in a row: only the first is dropped, and the second stays in the text.
    t.write("bom.txt", "\xEF\xBB\xBF\xEF\xBB\xBFhi");
    // The Latin-1 byte 0xE9 alone is not valid UTF-8, so the file is refused as not text.
    t.write("latin1.txt", "caf\xE9");
    t.mkdir("docs");
    ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);

    EXPECT_EQ(read_file(t.str(), "exact.txt")->value().size(), 2u * 1024 * 1024);
    EXPECT_EQ(read_file(t.str(), "over.txt").message(), "File troppo grande (2048 KB, massimo 2048 KB)");
    EXPECT_EQ(read_file(t.str(), "bom.txt")->value(), "\xEF\xBB\xBFhi");
    EXPECT_EQ(read_file(t.str(), "latin1.txt").message(), "Il file non è testo (UTF-8)");
    EXPECT_EQ(read_file(t.str(), "docs").message(), "«docs» è una cartella");
    // A missing file, or a path through a parent that does not exist, is ok with no value rather
    // than an error.
    EXPECT_FALSE(read_file(t.str(), "missing.txt")->has_value());
    EXPECT_FALSE(read_file(t.str(), "a.txt/inside")->has_value());
    // A FIFO answers at once instead of blocking the worker.
    EXPECT_EQ(read_file(t.str(), "pipe").message(), "Il file non è un file regolare");
}

// The size a file was seen with only sizes the buffer: a file that grew or shrank since
// is still read to its real end, and a cap still tells "larger".
TEST(ReadUpTo, SizeSeenEarlierIsOnlyAHint) {
    // Each case gives the size hint, the cap, the bytes expected in the output and whether the
    // file counts as whole.
    TempTree t;
    const std::string content(10000, 'x');
    t.write("f.txt", content);
    struct Case {
        std::optional<std::uint64_t> expected;
        std::size_t cap;
        std::size_t read;
        bool whole;
    };
    // A hint of 0, 100, 5000000 or none still reads all 10000 bytes. With a cap of 9999, cap + 1
    // bytes (10000) land in the output and the result is false, which tells the caller the file is
    // larger than the cap.
    for (const Case& c :
         {Case{10000, 1 << 20, 10000, true}, Case{0, 1 << 20, 10000, true}, Case{100, 1 << 20, 10000, true},
          Case{5000000, 1 << 20, 10000, true}, Case{std::nullopt, 1 << 20, 10000, true},
          Case{10000, 9999, 10000, false}, Case{100, 9999, 10000, false}}) {
        // A new descriptor per case makes every read start at offset 0.
        UniqueFd fd(::open((t / "f.txt").c_str(), O_RDONLY | O_CLOEXEC));
        std::string out;
        auto whole = read_up_to(fd.get(), c.cap, out, c.expected);
        ASSERT_TRUE(whole.ok()) << whole.message();
        EXPECT_EQ(*whole, c.whole) << c.expected.value_or(99) << " " << c.cap;
        EXPECT_EQ(out, content.substr(0, c.read)) << c.expected.value_or(99) << " " << c.cap;
    }
}

// Files that exist but cannot be opened must fail with the errno text, not come back as missing
// the way missing.txt does in read_file.
TEST(ReadFile, PermissionErrorsAreNotMissingFiles) {
    TempTree t;
    t.write("locked/secret.txt", "s");
    t.write("closed.txt", "c");
    fs::permissions(t / "closed.txt", fs::perms::none);
    fs::permissions(t / "locked", fs::perms::none);
    testing::with_permissions_enforced(t, [&] {
        EXPECT_EQ(read_file(t.str(), "closed.txt").message(), "openat: Permission denied (os error 13)");
        EXPECT_EQ(read_file(t.str(), "locked/secret.txt").message(), "openat: Permission denied (os error 13)");
        EXPECT_EQ(list_files(t.str(), "locked", false).message(), "openat: Permission denied (os error 13)");
        EXPECT_EQ(delete_path(t.str(), "locked/secret.txt").message(), "openat: Permission denied (os error 13)");
    });
}

TEST(ReadFileBytes, Caps) {
    TempTree t;
    // The NUL and 0xFF bytes would fail the text rules; a bytes read returns them unchanged.
    t.write("img.bin", std::string("\0\xFF\x01", 3));
    int fd = ::open((t / "big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    // ftruncate sets a size one byte over 20 MiB without writing any data, so the size check alone
    // decides.
    ASSERT_EQ(::ftruncate(fd, 20 * 1024 * 1024 + 1), 0);
    ::close(fd);
    EXPECT_EQ(*read_file_bytes(t.str(), "img.bin"), std::string("\0\xFF\x01", 3));
    EXPECT_EQ(read_file_bytes(t.str(), "big.bin").message(), "«big.bin» è troppo grande (20 MB, massimo 20 MB)");
    // Unlike read_file, a missing file here is an error.
    EXPECT_EQ(read_file_bytes(t.str(), "nope.bin").message(), "File non trovato: nope.bin");
    t.mkdir("d");
    EXPECT_EQ(read_file_bytes(t.str(), "d").message(), "«d» è una cartella");
}

TEST(WriteFile, ReplacesWholeAndCleansUp) {
    TempTree t;
    // CRLF line ends and UTF-8 text are written byte for byte, and the missing folder "notes" is
    // created on the way.
    const std::string content = "riga uno\r\nè così\r\n";
    ASSERT_TRUE(write_file(t.str(), "notes/today.md", content).ok());
    EXPECT_EQ(read_all(t / "notes/today.md"), content);

    t.write("script.sh", "old");
    fs::permissions(t / "script.sh", fs::perms(0750));
    ASSERT_TRUE(write_file(t.str(), "script.sh", "new").ok());
    EXPECT_EQ(read_all(t / "script.sh"), "new");
    // The new content keeps the mode 0750 of the file it replaces.
    EXPECT_EQ(testing::mode_of(t / "script.sh"), 0750u);  // the old mode is kept
    for (const auto& e : fs::directory_iterator(t.path())) {
        EXPECT_FALSE(is_temp_name(e.path().filename().string())) << e.path();  // no temporary file is left
    }

    t.mkdir("docs");
    // An empty path resolves to the root itself, which is a folder.
    EXPECT_EQ(write_file(t.str(), "", "x").message(), "«» è una cartella");
    EXPECT_EQ(write_file(t.str(), "docs", "x").message(), "«docs» è una cartella");
    EXPECT_EQ(write_file(t.str(), "../escape", "x").message(), "Percorso fuori dalla cartella consentita: ../escape");
}

TEST(WriteFile, FailureLeavesOldFileAndNoTemporary) {
    TempTree t;
    t.write("ro/keep.txt", "old");
    // With mode 0555 no entry can be created in "ro". The write must fail with the old text
    // intact, and "ro" must hold only keep.txt afterwards.
    fs::permissions(t / "ro", fs::perms(0555));
    testing::with_permissions_enforced(t, [&] {
        EXPECT_EQ(write_file(t.str(), "ro/keep.txt", "new").message(), "openat: Permission denied (os error 13)");
    });
    fs::permissions(t / "ro", fs::perms(0755));
    EXPECT_EQ(read_all(t / "ro/keep.txt"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(t / "ro"), fs::directory_iterator()), 1);
}

TEST(WriteFile, DataFolderFilesArePrivate) {
    DataHome home;
    // Both std::nullopt and an empty string select the data folder.
    ASSERT_TRUE(write_file(std::nullopt, "chats/c1.json", "{}").ok());
    EXPECT_EQ(testing::mode_of(home.data_dir() / "chats/c1.json"), 0600u);
    home.tree().write("data/Pelmora/config.json", "{}");
    // The file is made 0644 first to show that a write in the data folder sets 0600, unlike the
    // work folder, where the old mode is kept.
    fs::permissions(home.data_dir() / "config.json", fs::perms(0644));
    ASSERT_TRUE(write_file(std::string(), "config.json", "{\"a\":1}").ok());
    EXPECT_EQ(testing::mode_of(home.data_dir() / "config.json"), 0600u);
    ASSERT_TRUE(write_file(std::nullopt, "config.backup-1700000000000.json", "{").ok());
    EXPECT_EQ(testing::mode_of(home.data_dir() / "config.backup-1700000000000.json"), 0600u);
}

TEST(DeletePath, FilesFoldersLinks) {
    TempTree outer;
    fs::path root = outer.mkdir("w");
    outer.write("w/dir/a/b.txt", "b");
    outer.write("w/file.txt", "f");
    outer.write("w/target.txt", "t");
    outer.link("w/link.txt", "target.txt");
    outer.mkdir("w/real");
    outer.write("w/real/keep.txt", "k");
    outer.link("w/dirlink", "real");

    // "dir/.." resolves to the root, so it is refused like "".
    EXPECT_EQ(delete_path(root.string(), "").message(), "Non è possibile eliminare la cartella principale");
    EXPECT_EQ(delete_path(root.string(), "dir/..").message(), "Non è possibile eliminare la cartella principale");
    // Deleting something that does not exist counts as success.
    EXPECT_TRUE(delete_path(root.string(), "missing/x").ok());
    ASSERT_TRUE(delete_path(root.string(), "dir").ok());
    EXPECT_FALSE(fs::exists(root / "dir"));
    ASSERT_TRUE(delete_path(root.string(), "file.txt").ok());
    EXPECT_FALSE(fs::exists(root / "file.txt"));
    // A link goes, its target stays.
    ASSERT_TRUE(delete_path(root.string(), "link.txt").ok());
    EXPECT_FALSE(fs::is_symlink(root / "link.txt"));
    EXPECT_TRUE(fs::exists(root / "target.txt"));
    // Deleting a link to a folder removes only the link; the folder and its files stay.
    ASSERT_TRUE(delete_path(root.string(), "dirlink").ok());
    EXPECT_TRUE(fs::exists(root / "real/keep.txt"));
}

TEST(WriteDataBytes, HeaderForms) {
    DataHome home;
    struct Case {
        std::optional<std::string> header;
        std::string expected;  // file below the data folder, or "!" + error
    };
    // The header is percent-decoded before the path rules apply. "50%" and "a%2" are incomplete
    // escapes and are kept literally. "%FF" decodes to invalid UTF-8 and "%zz" is not hex, so both
    // are invalid. "..%2Fx" becomes "../x" and is caught as outside the folder. A raw non-ASCII
    // byte or 0x7F in the header is treated as if there were no header.
    const Case cases[] = {
        {"images%2Fa%20b.png", "images/a b.png"},
        {"%E2%82%AC.txt", "€.txt"},
        {"50%", "50%"},
        {"a%2", "a%2"},
        {"%FF.txt", "!Percorso non valido"},
        {"%zz", "!Percorso non valido"},
        {"..%2Fx", "!Percorso fuori dalla cartella consentita: ../x"},
        {"", "!«» è una cartella"},
        {std::nullopt, "!Percorso mancante"},
        {"caf\xC3\xA9", "!Percorso mancante"},
        {"a\x7F", "!Percorso mancante"},
    };
    for (const Case& c : cases) {
        // The content includes a NUL byte, so the write must be byte-exact.
        auto r = write_data_bytes(c.header, std::string("\x89PNG\0", 5));
        if (c.expected.starts_with("!")) {
            EXPECT_EQ(r.message(), c.expected.substr(1)) << c.header.value_or("(none)");
        } else {
            ASSERT_TRUE(r.ok()) << r.message();
            EXPECT_EQ(read_all(home.data_dir() / c.expected), std::string("\x89PNG\0", 5));
            // Files written through a header are private (0600), like other data-folder files.
            EXPECT_EQ(testing::mode_of(home.data_dir() / c.expected), 0600u);
        }
    }
    // data_dir_text reports the same folder that DataHome set up.
    EXPECT_EQ(*data_dir_text(), home.data_dir().string());
}

}  // namespace
}  // namespace pelmora
