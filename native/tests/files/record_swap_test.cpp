// Compare-and-swap writes of shared records: the version rule, the refusal of a stale
// version, and processes appending to one record at once without losing an item.
#include <fcntl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "base/unique_fd.h"
#include "files/files.h"
#include "files/record_swap.h"
#include "support/temp_tree.h"

namespace pelmora {
namespace {

using testing::read_all;
using testing::TempTree;

std::string version_of(const TempTree& t, const std::string& rel) {
    UniqueFd dir(::open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto v = record_version_at(dir.get(), rel);
    return v.ok() ? *v : "error: " + v.message();
}

TEST(RecordSwap, VersionsAndStaleWrites) {
    TempTree t;
    t.write("MEMORY.md", "abc");
    // SHA-256 of "abc".
    EXPECT_EQ(version_of(t, "MEMORY.md"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(version_of(t, "missing.md"), "none");
    t.mkdir("folder");
    EXPECT_EQ(version_of(t, "folder"), "error: Il file non è un file regolare");

    struct Case {
        const char* name;
        std::string file;  // "" when the file does not exist before the write
        std::string expected;
        bool written;
    };
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const Case cases[] = {
        {"the version read", "abc", abc, true},        {"a stale version", "abd", abc, false},
        {"none for a missing file", "", "none", true}, {"none while the file exists", "abc", "none", false},
        {"a version of a file gone", "", abc, false},  {"an empty text", "abc", "", false},
    };
    for (const Case& c : cases) {
        TempTree w;
        if (!c.file.empty()) w.write("r.json", c.file);
        auto r = write_file(w.str(), "r.json", "new", c.expected);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.message();
        EXPECT_EQ(*r, c.written) << c.name;
        EXPECT_EQ(read_all(w / "r.json"), c.written ? "new" : c.file) << c.name;
    }
    // Without a version the write is the plain one.
    EXPECT_TRUE(*write_file(t.str(), "MEMORY.md", "plain"));
}

TEST(RecordSwap, LockIsHeldAndBounded) {
    TempTree t;
    UniqueFd dir(::open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto held = FolderLock::take(dir.get());
    ASSERT_TRUE(held.ok()) << held.message();
    auto second = FolderLock::take(dir.get(), std::chrono::milliseconds(50));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.message(), "la cartella è bloccata da un altro processo di Pelmora da troppo tempo");
}

// Four processes each add 25 lines to one file by read, change, compare-and-swap; a
// refused write is read and made again. Every line is kept.
TEST(RecordSwap, ProcessesAppendingAtOnceKeepEveryItem) {
    TempTree t;
    t.write("MEMORY.md", "# Memoria\n");
    const int kWriters = 4, kItems = 25;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kItems; ++i) {
                for (int attempt = 0;; ++attempt) {
                    if (attempt > 1000) ::_exit(3);
                    std::string version = version_of(t, "MEMORY.md");
                    std::string text = read_all(t / "MEMORY.md");
                    // The version must belong to the text read: read again when a write fell between.
                    if (version != version_of(t, "MEMORY.md")) continue;
                    auto r = write_file(t.str(), "MEMORY.md",
                                        text + "- item " + std::to_string(w) + "." + std::to_string(i) + "\n", version);
                    if (!r.ok()) ::_exit(2);
                    if (*r) break;
                }
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::istringstream lines(read_all(t / "MEMORY.md"));
    std::set<std::string> items;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("- item ")) items.insert(line);
    EXPECT_EQ(items.size(), static_cast<std::size_t>(kWriters * kItems));
}

}  // namespace
}  // namespace pelmora
