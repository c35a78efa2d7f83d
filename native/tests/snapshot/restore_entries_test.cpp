// A restore puts every file back as a new entry, whatever stands in its place, and changes
// nothing when it cannot finish: a hard link to a file outside, a FIFO, a socket or a
// device node where a file was, a changed mode, the longest names, and a disk that fills
// up half-way. Every node and link planted here lies in the test's own folder.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iostream>

#include "files/beneath.h"
#include "files/file_ops.h"
#include "snapshot/snapshot.h"
#include "support/temp_tree.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::DataHome;
using testing::mode_of;
using testing::read_all;
using testing::TempTree;

using Lists = std::pair<std::vector<std::string>, std::vector<std::string>>;
Lists lists(const RestoreSummary& s) { return {s.restored, s.deleted}; }

struct stat lstat_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
}

void bind_socket(const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(p.native().size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, p.c_str(), p.native().size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // the socket file stays
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Restore, ReplacesWhateverStandsInAFilesPlace) {
    struct Case {
        std::string name;
        std::function<bool(const TempTree& outer, const fs::path& file)> change;  // false: skip
    };
    const Case cases[] = {
        {"hard link to a file outside",
         [](const TempTree& outer, const fs::path& file) {
             fs::remove(file);
             fs::create_hard_link(outer / "outside/secret.txt", file);
             return true;
         }},
        {"FIFO",
         [](const TempTree&, const fs::path& file) {
             fs::remove(file);
             return ::mkfifo(file.c_str(), 0644) == 0;
         }},
        {"socket",
         [](const TempTree&, const fs::path& file) {
             fs::remove(file);
             bind_socket(file);
             return fs::is_socket(file);
         }},
        {"device node",
         [](const TempTree&, const fs::path& file) {
             fs::remove(file);
             // The numbers of /dev/null: harmless even if something wrote through it.
             return ::mknod(file.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
         }},
        {"mode changed",
         [](const TempTree&, const fs::path& file) {
             fs::permissions(file, fs::perms(0600));
             return true;
         }},
        {"mode and content changed through a hard link",
         [](const TempTree& outer, const fs::path& file) {
             fs::create_hard_link(file, outer / "outside/second-name");
             std::ofstream(outer / "outside/second-name") << "changed";
             fs::permissions(file, fs::perms(0700));
             return true;
         }},
    };
    const std::string longest(255, 'L');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataHome home;
        TempTree outer;
        outer.write("outside/secret.txt", "secret");
        fs::path work = outer.mkdir("work");
        outer.write("work/a.txt", "A");
        fs::permissions(work / "a.txt", fs::perms(0644));
        outer.write("work/d/" + longest, "long");
        ASSERT_TRUE(snapshot_create(work.string(), "c", "s").ok());
        if (!c.change(outer, work / "a.txt")) {
            std::cout << "[  SKIPPED ] " << c.name << ": not permitted here\n";
            continue;
        }
        outer.write("work/d/" + longest, "long, edited");
        const Lists expected{{"a.txt", "d/" + longest}, {}};
        auto dry = snapshot_restore(work.string(), "c", "s", RestoreMode::DryRun);
        ASSERT_TRUE(dry.ok()) << dry.message();
        EXPECT_EQ(lists(*dry), expected);

        auto real = snapshot_restore(work.string(), "c", "s", RestoreMode::Apply);
        ASSERT_TRUE(real.ok()) << real.message();
        EXPECT_EQ(lists(*real), expected);
        struct stat st = lstat_of(work / "a.txt");
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(mode_of(work / "a.txt"), 0644u);
        EXPECT_EQ(read_all(work / "a.txt"), "A");
        EXPECT_EQ(read_all(work / "d" / longest), "long");
        EXPECT_EQ(read_all(outer / "outside/secret.txt"), "secret");
        if (fs::exists(outer / "outside/second-name")) {
            EXPECT_EQ(read_all(outer / "outside/second-name"), "changed");
        }
        EXPECT_EQ(names_in(work), (std::vector<std::string>{"a.txt", "d"}));
        auto again = snapshot_restore(work.string(), "c", "s", RestoreMode::DryRun);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(lists(*again), Lists{});
    }
}

// A write's leftover temporary file is neither copied into a snapshot nor removed by a
// restore as a file the snapshot did not know.
TEST(Restore, TemporaryFilesTakeNoPart) {
    DataHome home;
    TempTree work;
    work.write("a.txt", "A");
    std::string temp = new_temp_name();
    work.write(temp, "");
    auto created = snapshot_create(work.str(), "c", "s");
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(created->files, 1u);
    auto restored = snapshot_restore(work.str(), "c", "s", RestoreMode::Apply);
    ASSERT_TRUE(restored.ok());
    EXPECT_EQ(lists(*restored), Lists{});
    EXPECT_TRUE(fs::exists(work / temp));
}

// What a dry run lists where the snapshot's copy is gone or the work folder's entry is no
// plain file: a side that cannot be read counts as having nothing, and a link, or a file
// below a link or a file where a folder was, always differs. Each folder is looked up once
// for all its files, so entries whose folders changed are here beside plain ones.
TEST(Restore, DryRunWhereTheCopyIsGoneOrTheEntryIsNoFile) {
    for (bool openat2 : {true, false}) {
        allow_openat2(openat2);
        SCOPED_TRACE(openat2 ? "openat2" : "walk name by name");
        DataHome home;
        TempTree work;
        for (const char* name : {"plain.txt", "gone.txt", "both-gone.txt", "link.txt", "fifo.txt", "folder.txt",
                                 "file/x.txt", "linked/y.txt", "same/z.txt"})
            work.write(name, "content");
        ASSERT_TRUE(snapshot_create(work.str(), "c", "s").ok());
        const fs::path copies = home.data_dir() / "snapshots/c/s/files";
        for (const char* name : {"gone.txt", "both-gone.txt", "link.txt", "fifo.txt", "folder.txt"})
            fs::remove(copies / name);
        fs::remove(work / "both-gone.txt");
        fs::remove(work / "link.txt");
        work.link("link.txt", "plain.txt");
        fs::remove(work / "fifo.txt");
        ASSERT_EQ(::mkfifo((work / "fifo.txt").c_str(), 0644), 0);
        fs::remove(work / "folder.txt");
        work.mkdir("folder.txt");
        fs::remove_all(work / "file");
        work.write("file", "a file where a folder was");
        fs::remove_all(work / "linked");
        work.write("real/y.txt", "content");
        work.link("linked", "real");

        auto dry = snapshot_restore(work.str(), "c", "s", RestoreMode::DryRun);
        ASSERT_TRUE(dry.ok()) << dry.message();
        EXPECT_EQ(lists(*dry), (Lists{{"file/x.txt", "gone.txt", "link.txt", "linked/y.txt"}, {"file", "real/y.txt"}}));
    }
    allow_openat2(true);
}

// Gives every entry below `dir` to the user "nobody", so that a body run as that user (when
// the tests run as root) owns the files it works on.
void give_to_nobody(const fs::path& dir) {
    if (::geteuid() != 0) return;
    ASSERT_EQ(::lchown(dir.c_str(), 65534, 65534), 0);
    for (const auto& e : fs::recursive_directory_iterator(dir)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
}

// A removal refused after the files were put back: the error names what was already done,
// so the person knows the folder is partly restored.
TEST(Restore, AFailureLaterNamesWhatWasDone) {
    DataHome home;
    TempTree work;
    work.write("a.txt", "A");
    ASSERT_TRUE(snapshot_create(work.str(), "c", "s").ok());
    work.write("a.txt", "edited");
    work.write("ro/new.txt", "new");
    fs::permissions(work / "ro", fs::perms(0555));
    give_to_nobody(home.tree().path());
    give_to_nobody(work.path());
    ::chmod(home.tree().path().c_str(), 0755);
    testing::with_permissions_enforced(work, [&] {
        auto failed = snapshot_restore(work.str(), "c", "s", RestoreMode::Apply);
        EXPECT_EQ(failed.message(),
                  "Eliminazione di ro/new.txt non riuscita: Permission denied (os error 13). Già ripristinati: a.txt");
    });
    EXPECT_EQ(read_all(work / "a.txt"), "A");
    EXPECT_TRUE(fs::exists(work / "ro/new.txt"));
}

// A small filesystem of its own, mounted inside the test's folder; unmounted at the end.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& where) : where_(where) {
        fs::create_directories(where);
        mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path where_;
    bool mounted_ = false;
};

// Fills the filesystem of `dir` and then frees `room` bytes.
void fill_leaving(const fs::path& dir, std::size_t room) {
    { std::ofstream(dir / "room") << std::string(room, 'r'); }
    int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {}
    ::close(fd);
    fs::remove(dir / "room");
}

// The disk fills up half-way through a restore: every file keeps the user's version (none
// torn, none of the snapshot's), no temporary file stays, and the folders made for it go.
// With room again, the same restore completes.
TEST(Restore, FullDiskChangesNothing) {
    DataHome home;
    TempTree outer;
    fs::path work = outer / "disk/work";
    SmallDisk disk(outer / "disk");
    if (!disk.mounted()) GTEST_SKIP() << "no right to mount a tmpfs here";
    fs::create_directories(work);
    std::vector<std::string> names;
    for (int i = 0; i < 8; ++i) {
        names.push_back("f" + std::to_string(i) + ".txt");
        outer.write("disk/work/" + names.back(), std::string(40 * 1024, static_cast<char>('a' + i)));
    }
    outer.write("disk/work/sub/inner.txt", "inner");
    ASSERT_TRUE(snapshot_create(work.string(), "c", "s").ok());
    for (const std::string& name : names) outer.write("disk/work/" + name, "user's version of " + name);
    fs::remove_all(work / "sub");
    fill_leaving(outer / "disk", 96 * 1024);

    auto failed = snapshot_restore(work.string(), "c", "s", RestoreMode::Apply);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.message().find("No space left on device"), std::string::npos) << failed.message();
    for (const std::string& name : names) {
        std::string now = read_all(work / name);
        EXPECT_TRUE(now == "user's version of " + name) << name << " holds " << now.size() << " other bytes";
    }
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(work), expected);  // no temporary file, no folder "sub"

    fs::remove(outer / "disk/filler");
    auto done = snapshot_restore(work.string(), "c", "s", RestoreMode::Apply);
    ASSERT_TRUE(done.ok()) << done.message();
    EXPECT_EQ(done->restored.size(), names.size() + 1);
    EXPECT_TRUE(read_all(work / "f3.txt") == std::string(40 * 1024, 'd'));
    EXPECT_EQ(read_all(work / "sub/inner.txt"), "inner");
}

}  // namespace
}  // namespace pelmora
