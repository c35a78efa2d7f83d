#include "files/temp_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/dir_stream.h"
#include "base/unique_fd.h"
#include "files/file_ops.h"

namespace pelmora {

namespace {

// A journal this large is not one of ours: it is left alone.
constexpr std::size_t kJournalReadCap = 16 * 1024 * 1024;

struct Journal {
    std::mutex mutex;
    UniqueFd fd;
    int outstanding = 0;
};

Journal& journal() {
    static Journal instance;
    return instance;
}

std::string folder_path(int dir) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    std::string path(4096, '\0');
    ssize_t n = ::readlink(link, path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size() || path[0] != '/') return {};
    path.resize(static_cast<std::size_t>(n));
    if (path.ends_with(" (deleted)")) return {};
    return path;
}

// When the file was made, where the file system keeps it (0 where not): an inode number
// freed and taken again by another file does not make that file ours.
std::string birth_of(int dir, const char* name, int flags) {
    struct statx st {};
    if (::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st) != 0 || !(st.stx_mask & STATX_BTIME))
        return "0.0";
    return std::to_string(st.stx_btime.tv_sec) + "." + std::to_string(st.stx_btime.tv_nsec);
}

// The file system's clock may stand a little behind the clock read for a record, and FAT
// keeps times to two seconds.
constexpr std::int64_t kClockGrainNs = 5'000'000'000;

struct EntryPath {
    std::string folder, name;
};

std::optional<EntryPath> split_path(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    EntryPath out{std::string(slash == 0 ? "/" : path.substr(0, slash)), std::string(path.substr(slash + 1))};
    if (!is_temp_name(out.name)) return std::nullopt;
    return out;
}

// Removes the file one entry ("<device> <inode> <birth> <path>") names, when it is still that file.
bool remove_entry(std::string_view entry) {
    unsigned long long dev = 0, ino = 0;
    char birth[48] = {};
    int used = 0;
    std::string text(entry);
    if (std::sscanf(text.c_str(), "%llu %llu %47s %n", &dev, &ino, birth, &used) != 3 || used <= 0) return false;
    auto where = split_path(std::string_view(text).substr(static_cast<std::size_t>(used)));
    if (!where) return false;
    UniqueFd dir(::open(where->folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!dir || ::fstatat(dir.get(), where->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_dev != dev || st.st_ino != ino) return false;
    if (birth_of(dir.get(), where->name.c_str(), 0) != birth) return false;
    return ::unlinkat(dir.get(), where->name.c_str(), 0) == 0;
}

std::int64_t ns_of(const struct statx_timestamp& t) { return t.tv_sec * 1'000'000'000 + t.tv_nsec; }

// Removes the file a name recorded ahead ("+ <time in ns> <path>") came to name, when it is
// a file of ours made no earlier than the record.
bool remove_ahead(std::int64_t recorded, const std::string& path) {
    auto where = split_path(path);
    if (!where) return false;
    UniqueFd dir(::open(where->folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct statx st {};
    if (!dir || ::statx(dir.get(), where->name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return false;
    if (!S_ISREG(st.stx_mode) || st.stx_nlink != 1 || st.stx_uid != ::geteuid()) return false;
    std::int64_t made = ns_of((st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime);
    if (made < recorded - kClockGrainNs) return false;
    return ::unlinkat(dir.get(), where->name.c_str(), 0) == 0;
}

// One journal's entries, read whole: names recorded ahead count only where no identity
// followed them and they were not withdrawn.
int remove_journaled(std::string_view text) {
    std::vector<std::string_view> entries;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\0', at);
        if (end == std::string_view::npos) break;  // an entry cut short was never followed by its name
        entries.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::unordered_set<std::string_view> settled;  // paths whose identity or withdrawal is recorded
    for (std::string_view e : entries) {
        if (e.starts_with("- ")) settled.insert(e.substr(2));
        else if (!e.starts_with("+ ")) {
            auto space = e.find(' ', e.find(' ', e.find(' ') + 1) + 1);
            if (space != std::string_view::npos) settled.insert(e.substr(space + 1));
        }
    }
    int removed = 0;
    for (std::string_view e : entries) {
        if (e.starts_with("- ")) continue;
        if (!e.starts_with("+ ")) {
            removed += remove_entry(e) ? 1 : 0;
            continue;
        }
        std::string rest(e.substr(2));
        long long recorded = 0;
        int used = 0;
        if (std::sscanf(rest.c_str(), "%lld %n", &recorded, &used) != 1 || used <= 0) continue;
        std::string path = rest.substr(static_cast<std::size_t>(used));
        if (!settled.contains(path) && remove_ahead(recorded, path)) ++removed;
    }
    return removed;
}

// Appends one entry; an entry is whole or absent, and a failed one only leaves a leftover in place.
void append(Journal& j, std::string entry) {
    entry.push_back('\0');
    (void)!::write(j.fd.get(), entry.data(), entry.size());
}

std::string entry_path(int dir, const std::string& name) {
    std::string folder = folder_path(dir);
    if (folder.empty()) return {};
    return folder + (folder == "/" ? "" : "/") + name;
}

}  // namespace

void open_temp_journal(const std::filesystem::path& data_dir) {
    std::filesystem::path folder = data_dir / "temps";
    if (!make_dirs(folder, 0700)) return;
    std::string name = std::to_string(::getpid()) + "-" + new_temp_name().substr(kTempPrefix.size());
    UniqueFd fd(::open((folder / name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    j.fd = std::move(fd);
    j.outstanding = 0;
}

void journal_temp_name(int dir, const std::string& name, int fd, const struct stat& st) {
    {
        std::lock_guard lock(journal().mutex);
        ++journal().outstanding;
    }
    journal_temp_made(dir, name, fd, st);
}

void journal_temp_ahead(int dir, const std::string& name) {
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    ++j.outstanding;
    std::string path = j.fd ? entry_path(dir, name) : std::string();
    if (path.empty()) return;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    append(j, "+ " + std::to_string(static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec) + " " + path);
}

void journal_temp_made(int dir, const std::string& name, int fd, const struct stat& st) {
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    std::string path = j.fd ? entry_path(dir, name) : std::string();
    if (path.empty()) return;
    append(j, std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + birth_of(fd, "", AT_EMPTY_PATH) +
                  " " + path);
}

void journal_temp_withdrawn(int dir, const std::string& name) {
    {
        Journal& j = journal();
        std::lock_guard lock(j.mutex);
        std::string path = j.fd ? entry_path(dir, name) : std::string();
        if (!path.empty()) append(j, "- " + path);
    }
    journal_temp_settled();
}

void journal_temp_settled() {
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    if (j.outstanding > 0 && --j.outstanding == 0 && j.fd) (void)!::ftruncate(j.fd.get(), 0);
}

int clean_left_temps(const std::filesystem::path& data_dir) {
    UniqueFd folder(::open((data_dir / "temps").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return 0;
    DirStream entries = DirStream::of(folder.get());
    if (!entries) return 0;
    int removed = 0;
    while (const dirent* e = entries.next()) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        UniqueFd fd(::openat(folder.get(), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A live process holds its journal locked (this one's too, through another descriptor).
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        std::string text;
        auto read = read_up_to(fd.get(), kJournalReadCap, text);
        if (!read || !*read) continue;
        removed += remove_journaled(text);
        ::unlinkat(folder.get(), e->d_name, 0);
    }
    return removed;
}

}  // namespace pelmora
