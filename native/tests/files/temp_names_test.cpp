// The writes' temporary files: one short name whatever the target's, never shown by a
// listing, a search or a snapshot walk, never made or removed on request, and removed
// after a crash only where the journal proves them the program's own; what a
// listing shows of links and of names that are not UTF-8; and a search that never opens
// anything outside its folder.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <vector>

#include "files/beneath.h"
#include "files/file_ops.h"
#include "files/files.h"
#include "files/search.h"
#include "files/temp_journal.h"
#include "support/scratch_fs.h"
#include "support/temp_tree.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::DataHome;
using testing::read_all;
using testing::TempTree;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A file under a name of the temporary form, as a crashed write (or a person) leaves one.
std::string leftover_temp_name(const fs::path& dir) {
    std::string name = new_temp_name();
    std::ofstream(dir / name) << "";
    return name;
}

// Where a process under test is killed (SIGSYS, by its seccomp filter).
enum class KillAt {
    JournalWrite,  // the first write to the journal
    FileStat,      // the first fstat of a descriptor (right after a new file is made)
};

// The descriptor of this process's journal (<data folder>/temps/...), or -1.
int journal_fd() {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        fs::path target = fs::read_symlink(e.path(), ec);
        if (!ec && target.parent_path().filename() == "temps") return std::stoi(e.path().filename().string());
    }
    return -1;
}

// Makes this process see a file system without unnamed files (O_TMPFILE fails with
// EOPNOTSUPP, as on FAT) and be killed at `at`.
bool refuse_unnamed_files_and_kill(KillAt at, int journal) {
#if defined(__x86_64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    constexpr std::uint32_t kNr = offsetof(struct seccomp_data, nr);
    auto arg = [](int i) { return static_cast<std::uint32_t>(offsetof(struct seccomp_data, args) + 8 * i); };
    bool on_write = at == KillAt::JournalWrite;
    std::vector<sock_filter> program{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // openat(..., O_TMPFILE) is refused.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg(2)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, __O_TMPFILE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        // The kill: write(journal, ...), or newfstatat(fd, "", ..., AT_EMPTY_PATH).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(on_write ? __NR_write : __NR_newfstatat), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg(on_write ? 0 : 3)),
        BPF_JUMP(BPF_JMP | (on_write ? BPF_JEQ : BPF_JSET) | BPF_K,
                 on_write ? static_cast<std::uint32_t>(journal) : static_cast<std::uint32_t>(AT_EMPTY_PATH), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
    return journal >= 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

void age(const fs::path& p, int seconds) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Names of 230 to 255 bytes (the longest a folder takes) are written anew and replaced, in
// a work folder and in the data folder, and no temporary file stays behind.
TEST(TempNames, LongestNamesCanBeReplaced) {
    DataHome home;
    TempTree t;
    for (std::size_t length : {230u, 231u, 240u, 254u, 255u}) {
        std::string name(length - 4, 'n');
        name += ".txt";
        SCOPED_TRACE(length);
        ASSERT_TRUE(write_file(t.str(), name, "first").ok());
        auto replaced = write_file(t.str(), name, "second");
        ASSERT_TRUE(replaced.ok()) << replaced.message();
        EXPECT_EQ(read_all(t / name), "second");
        ASSERT_TRUE(write_data_bytes("img/" + name, "one").ok());
        auto again = write_data_bytes("img/" + name, "two");
        ASSERT_TRUE(again.ok()) << again.message();
        EXPECT_EQ(read_all(home.data_dir() / "img" / name), "two");
    }
    EXPECT_EQ(names_in(t.path()).size(), 5u);
    EXPECT_EQ(names_in(home.data_dir() / "img").size(), 5u);
}

// The form is checked, not only the prefix: a name someone typed is not ours.
TEST(TempNames, OnlyOurOwnFormCounts) {
    TempTree t;
    std::string ours = leftover_temp_name(t.path());
    EXPECT_TRUE(is_temp_name(ours));
    EXPECT_EQ(ours.size(), 29u);
    std::string wrong_check = ours;
    wrong_check.back() = wrong_check.back() == '0' ? '1' : '0';
    for (const std::string& other : {wrong_check, std::string(".pelmora-tmp-0123456789abcdef"), ours.substr(0, 28),
                                     ours + "x", std::string(".pelmora-tmp-") + "notes.txt"}) {
        EXPECT_FALSE(is_temp_name(other)) << other;
    }
}

// A file of the temporary form is never listed or searched, and nothing removes it unless
// the journal proves it the program's own (see below): not a later write in its folder
// however old it is, a hard link to it or a folder of that name.
TEST(TempNames, HiddenAndNeverTakenForOurs) {
    TempTree t;
    t.write("src/a.txt", "needle");
    fs::path src = t / "src";
    std::string stale = leftover_temp_name(src), linked = leftover_temp_name(src), folder = leftover_temp_name(src);
    for (const std::string& name : {stale, linked}) std::ofstream(src / name) << "needle in a leftover";
    fs::create_hard_link(src / linked, t / "second-name");
    fs::remove(src / folder);
    fs::create_directory(src / folder);
    t.write("src/" + folder + "/inner.txt", "needle");
    for (const std::string& name : {stale, linked, folder}) age(src / name, 24 * 60 * 60);

    auto listed = list_files(t.str(), "", true);
    ASSERT_TRUE(listed.ok());
    std::vector<std::string> paths;
    for (const auto& e : *listed) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"second-name", "src", "src/a.txt"}));
    auto hits = search_files(t.str(), "needle", 100);
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].path, "second-name");
    EXPECT_EQ((*hits)[1].path, "src/a.txt");

    ASSERT_TRUE(write_file(t.str(), "src/b.txt", "b").ok());
    ASSERT_TRUE(write_file(t.str(), "src/a.txt", "replaced").ok());
    std::vector<std::string> expected{"a.txt", "b.txt", stale, linked, folder};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(src), expected);
}

// The file commands refuse a name of the temporary form anywhere in a path, so no file the
// program makes on request can ever be taken for one of its own.
TEST(TempNames, FileCommandsRefuseTheForm) {
    DataHome home;
    TempTree t;
    std::string name = new_temp_name();
    t.write(name, "a person's file that came with a project");
    std::string refusal = "«" + name + "» è un nome riservato ai file temporanei di Pelmora";
    for (const std::string& path : {name, "sub/" + name, name + "/inner.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(write_file(t.str(), path, "x").message(), refusal);
        EXPECT_EQ(write_file(std::nullopt, path, "x").message(), refusal);
        EXPECT_EQ(write_data_bytes(path, "x").message(), refusal);
        EXPECT_EQ(delete_path(t.str(), path).message(), refusal);
    }
    EXPECT_EQ(read_all(t / name), "a person's file that came with a project");
    EXPECT_EQ(names_in(t.path()), std::vector<std::string>{name});
}

// What a killed process left under temporary names goes at the next start, and only that:
// each journal entry's name is removed while it still holds the very file recorded (one
// link, same device and inode). A person's file of the same form, a name that holds
// another file by now, and the leftovers of a process still running all stay.
TEST(TempNames, JournaledLeftoversGoAtTheNextStart) {
    DataHome home;
    TempTree t;
    fs::path data = home.data_dir();
    fs::create_directories(data);
    std::string persons = leftover_temp_name(t.path());
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A process that names two new files and is killed before placing them.
        open_temp_journal(data);
        UniqueFd dir(::open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        std::string names;
        for (int i = 0; i < 2; ++i) {
            auto file = begin_new_file(dir.get(), 0644, TempMode::Umask);
            if (!file || !name_new_file(dir.get(), *file)) ::_exit(2);
            names += file->name + "\n";
        }
        (void)!::write(pipe_fds[1], names.data(), names.size());
        ::raise(SIGKILL);
    }
    ::close(pipe_fds[1]);
    std::string names(128, '\0');
    names.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(pipe_fds[0], names.data(), names.size()))));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << names;
    std::string ours = names.substr(0, names.find('\n'));
    std::string replaced = names.substr(ours.size() + 1, names.find('\n', ours.size() + 1) - ours.size() - 1);
    ASSERT_TRUE(is_temp_name(ours) && is_temp_name(replaced)) << names;
    fs::remove(t / replaced);
    t.write(replaced, "another file under that name since");

    // This process's own journal is alive: its leftover is not a dead process's.
    open_temp_journal(data);
    UniqueFd dir(::open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto live = begin_new_file(dir.get(), 0644, TempMode::Umask);
    ASSERT_TRUE(live.ok());
    ASSERT_TRUE(name_new_file(dir.get(), *live).ok());

    EXPECT_EQ(clean_left_temps(data), 1);
    std::vector<std::string> expected{persons, replaced, live->name};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(t.path()), expected);
    EXPECT_EQ(names_in(data / "temps").size(), 1u);  // the dead journal went, the live one stays
    EXPECT_EQ(clean_left_temps(data), 0);
    discard_new_file(dir.get(), *live);
}

// Where the file system has no unnamed files (FAT, many network and FUSE file systems, here
// stood in for by a filter that refuses O_TMPFILE), a new file is made under a temporary
// name. A process killed on the journal's write, or just after the file appeared and before
// its identity was recorded, leaves nothing once the next start has cleaned up: the name is
// in the journal before the file exists.
TEST(TempNames, NamedLeftoversGoWhereUnnamedFilesAreRefused) {
    for (KillAt at : {KillAt::JournalWrite, KillAt::FileStat}) {
        SCOPED_TRACE(at == KillAt::JournalWrite ? "killed on the journal's write" : "killed once the file exists");
        DataHome home;
        TempTree t;
        fs::path data = home.data_dir();
        fs::create_directories(data);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            open_temp_journal(data);
            UniqueFd dir(::open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!refuse_unnamed_files_and_kill(at, journal_fd())) ::_exit(2);
            (void)begin_new_file(dir.get(), 0644, TempMode::Umask);
            ::_exit(3);  // the filter should have killed it
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "status " << status;
        clean_left_temps(data);
        EXPECT_EQ(names_in(t.path()), std::vector<std::string>{});
    }
}

// FAT has neither unnamed files nor permission bits (FUSE's driver refuses chmod, the
// kernel's refuses any mode it cannot show): a file in a work folder there is still written,
// replaced and written in the data folder's way, and no temporary name stays.
TEST(TempNames, WritesAndReplacesOnFat) {
    PELMORA_SCRATCH_FS(fat, testing::ScratchKind::Fat);
    DataHome home;
    std::string root = fat.path().string();
    ASSERT_TRUE(write_file(root, "nota.txt", "prima").ok());
    auto replaced = write_file(root, "nota.txt", "seconda");
    ASSERT_TRUE(replaced.ok()) << replaced.message();
    EXPECT_EQ(read_all(fat.path() / "nota.txt"), "seconda");
    auto in_folder = write_file(root, "cartella/nuovo.txt", "nuovo");
    ASSERT_TRUE(in_folder.ok()) << in_folder.message();
    EXPECT_EQ(names_in(fat.path()), (std::vector<std::string>{"cartella", "nota.txt"}));
    EXPECT_EQ(names_in(fat.path() / "cartella"), std::vector<std::string>{"nuovo.txt"});
}

// A link's size is 0 in a listing (its text's length says nothing), and a name that is not
// UTF-8 is not offered: its look-alike spelling with U+FFFD names another file.
TEST(ListFiles, LinksHaveNoSizeAndBadNamesAreNotOffered) {
    TempTree t;
    t.write("a-file-with-a-long-name.txt", "12345");
    t.link("link", "a-file-with-a-long-name.txt");
    t.write("caf\xE9.txt", "latin-1 name");
    t.write("caf\xEF\xBF\xBD.txt", "the look-alike");
    t.write("dir\xFF/inner.txt", "below a bad name");
    auto listed = list_files(t.str(), "", true);
    ASSERT_TRUE(listed.ok());
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const auto& e : *listed) got.emplace_back(e.path, e.size);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{
                       {"a-file-with-a-long-name.txt", 5}, {"caf\xEF\xBF\xBD.txt", 14}, {"link", 0}}));
    auto paths = list_file_paths(t.str(), "", true, "");
    ASSERT_TRUE(paths.ok());
    EXPECT_EQ(paths->paths, (std::vector<std::string>{"a-file-with-a-long-name.txt", "caf\xEF\xBF\xBD.txt", "link"}));
}

// The search never opens anything outside its folder, whichever road the lookup takes: a
// writer waiting on a FIFO outside, reached through an absolute link, stays blocked.
TEST(Search, NeverOpensAFifoOutside) {
    TempTree outer;
    fs::path root = outer.mkdir("w");
    fs::path fifo = outer / "outside.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    outer.link("w/abs.txt", fifo);
    outer.link("w/rel.txt", "../outside.fifo");
    outer.write("w/in.txt", "needle\n");
    auto writer = std::async(std::launch::async, [&] { return ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC); });
    for (bool openat2 : {true, false}) {
        allow_openat2(openat2);
        auto hits = search_files(root.string(), "needle", 100);
        ASSERT_TRUE(hits.ok());
        EXPECT_EQ(hits->size(), 1u);
    }
    allow_openat2(true);
    bool released = writer.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    EXPECT_FALSE(released) << "the search opened the FIFO outside its folder";
    UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // lets the writer go
    int fd = writer.get();
    if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace pelmora
