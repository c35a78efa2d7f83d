#include "files/temp_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string_view>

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

// Removes the file one entry ("<device> <inode> <birth> <path>") names, when it is still that file.
bool remove_entry(std::string_view entry) {
    unsigned long long dev = 0, ino = 0;
    char birth[48] = {};
    int used = 0;
    std::string text(entry);
    if (std::sscanf(text.c_str(), "%llu %llu %47s %n", &dev, &ino, birth, &used) != 3 || used <= 0) return false;
    std::string path = text.substr(static_cast<std::size_t>(used));
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    std::string folder = slash == 0 ? "/" : path.substr(0, slash), name = path.substr(slash + 1);
    if (!is_temp_name(name)) return false;
    UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!dir || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_dev != dev || st.st_ino != ino) return false;
    if (birth_of(dir.get(), name.c_str(), 0) != birth) return false;
    return ::unlinkat(dir.get(), name.c_str(), 0) == 0;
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
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    ++j.outstanding;
    if (!j.fd) return;
    std::string folder = folder_path(dir);
    if (folder.empty()) return;
    std::string entry = std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
                        birth_of(fd, "", AT_EMPTY_PATH) + " " + folder + (folder == "/" ? "" : "/") + name;
    entry.push_back('\0');
    // One append: an entry is whole or absent, and a failed one only leaves a leftover in place.
    (void)!::write(j.fd.get(), entry.data(), entry.size());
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
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\0', at);
            if (end == std::string::npos) break;  // an entry cut short was never followed by its name
            if (remove_entry(std::string_view(text).substr(at, end - at))) ++removed;
            at = end + 1;
        }
        ::unlinkat(folder.get(), e->d_name, 0);
    }
    return removed;
}

}  // namespace pelmora
