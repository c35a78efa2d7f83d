#include "files/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "base/dir_stream.h"
#include "base/os_error.h"
#include "base/write_all.h"

namespace pelmora {

namespace {

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// Removes everything inside the open folder `dir_fd` (which it consumes).
Result<void> clear_dir_fd(int dir_fd) {
    DirStream dir = DirStream::adopt(dir_fd);
    if (!dir) return sys_error("fdopendir", dir.error());
    int fd = dir.fd();
    while (const dirent* e = dir.next()) {
        if (::unlinkat(fd, e->d_name, 0) == 0) continue;
        if (errno != EISDIR && errno != EPERM) return sys_error("unlinkat", errno);
        int child = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) return sys_error("openat", errno);
        PELMORA_TRY_VOID(clear_dir_fd(child));
        if (::unlinkat(fd, e->d_name, AT_REMOVEDIR) != 0) return sys_error("unlinkat", errno);
    }
    if (dir.error() != 0) return sys_error("readdir", dir.error());
    return {};
}

std::string random_suffix() {
    unsigned char raw[6];
    if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
        // The kernel always has entropy after boot; this only guards a failing call.
        for (auto& b : raw) b = static_cast<unsigned char>(std::rand());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

}  // namespace

int stat_path(const fs::path& path, struct stat& st, Links links) {
    if (has_nul(path)) return EINVAL;
    int rc = links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    return rc == 0 ? 0 : errno;
}

Result<fs::path> canonicalize(const fs::path& path) {
    if (has_nul(path)) return sys_error("realpath", EINVAL);
    if (path.empty()) return sys_error("realpath", ENOENT);
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return sys_error("realpath", errno);
    return fs::path(resolved.get());
}

bool is_within(const fs::path& base, const fs::path& path) {
    auto b = base.begin(), p = path.begin();
    for (; b != base.end(); ++b) {
        if (b->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *b) return false;
        ++p;
    }
    return true;
}

Result<OpenFile> open_regular(const fs::path& path, Links links) {
    if (has_nul(path)) return sys_error("open", EINVAL);
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (links == Links::NoFollow ? O_NOFOLLOW : 0);
    OpenFile file{UniqueFd(::open(path.c_str(), flags)), {}};
    if (!file.fd) return sys_error("open", errno);
    if (::fstat(file.fd.get(), &file.st) != 0) return sys_error("fstat", errno);
    if (S_ISDIR(file.st.st_mode)) return sys_error("open", EISDIR);
    if (!S_ISREG(file.st.st_mode)) return make_error(kNotRegularFile);
    return file;
}

Result<bool> read_up_to(int fd, std::size_t max_bytes, std::string& out, std::optional<std::uint64_t> expected) {
    out.clear();
    std::size_t want = max_bytes + 1;  // one more byte tells "larger than the cap"
    std::size_t first = expected ? static_cast<std::size_t>(std::min<std::uint64_t>(*expected + 1, want)) : 64 * 1024;
    out.resize(std::min<std::size_t>(want, std::max<std::size_t>(first, 4096)));
    std::size_t have = 0;
    while (have < want) {
        if (have == out.size()) out.resize(std::min(want, out.size() * 2));
        std::size_t asked = out.size() - have;
        ssize_t n = ::read(fd, out.data() + have, asked);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            out.clear();
            return sys_error("read", err);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        // A regular file reads short only at its end: one that stops short exactly at the
        // size it was seen with needs no further read to say so.
        if (expected && static_cast<std::size_t>(n) < asked && have == *expected) break;
    }
    out.resize(have);
    return have <= max_bytes;
}

Result<void> make_dirs(const fs::path& path, mode_t mode) {
    if (has_nul(path)) return sys_error("mkdir", EINVAL);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return sys_error("mkdir", EEXIST);
    }
    fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) PELMORA_TRY_VOID(make_dirs(parent, mode));
    if (::mkdir(path.c_str(), mode) != 0) {
        int err = errno;
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return sys_error("mkdir", err);
    }
    return {};
}

Result<void> remove_tree(const fs::path& path) {
    if (has_nul(path)) return sys_error("open", EINVAL);
    fs::path parent = path.parent_path();
    UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return sys_error("open", errno);
    return remove_tree_at(dir.get(), path.filename().native());
}

Result<void> remove_tree_at(int dir, const std::string& name) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) return {};
    if (errno != EISDIR && errno != EPERM) return sys_error("unlinkat", errno);
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return sys_error("openat", errno);
    PELMORA_TRY_VOID(clear_dir_fd(fd));
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return sys_error("unlinkat", errno);
    return {};
}

Result<void> copy_regular_file(const fs::path& from, const fs::path& to) {
    OpenFile src = PELMORA_TRY(open_regular(from, Links::NoFollow));
    if (has_nul(to)) return sys_error("open", EINVAL);
    fs::path parent = to.parent_path();
    UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return sys_error("open", errno);
    return copy_open_file(src, dir.get(), to.filename().native());
}

Result<OpenFile> open_regular_at(int dir, const std::string& name) {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
    OpenFile file{UniqueFd(::openat(dir, name.c_str(), flags)), {}};
    if (!file.fd) return sys_error("openat", errno);
    if (::fstat(file.fd.get(), &file.st) != 0) return sys_error("fstat", errno);
    if (S_ISDIR(file.st.st_mode)) return sys_error("openat", EISDIR);
    if (!S_ISREG(file.st.st_mode)) return make_error(kNotRegularFile);
    return file;
}

Result<OpenFile> reopen_regular(int found) {
    OpenFile file{{}, {}};
    if (::fstat(found, &file.st) != 0) return sys_error("fstat", errno);
    if (S_ISDIR(file.st.st_mode)) return sys_error("open", EISDIR);
    if (!S_ISREG(file.st.st_mode)) return make_error(kNotRegularFile);
    // The descriptor holds that very file: opening it again through /proc cannot land
    // anywhere else.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", found);
    file.fd.reset(::open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.fd) return sys_error("open", errno);
    return file;
}

namespace {

// Copies every byte of `src` (from its start, whatever its position) to `dst`.
Result<void> copy_bytes(int src, int dst) {
    bool fallback = false;
    off_t offset = 0;
    while (!fallback) {
        ssize_t n = ::copy_file_range(src, &offset, dst, nullptr, 1 << 30, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
                fallback = true;
                break;
            }
            return sys_error("copy_file_range", errno);
        }
    }
    if (fallback) {
        char buf[64 * 1024];
        while (true) {
            ssize_t n = ::pread(src, buf, sizeof buf, offset);
            if (n < 0) {
                if (errno == EINTR) continue;
                return sys_error("pread", errno);
            }
            if (n == 0) break;
            offset += n;
            PELMORA_TRY_VOID(write_all(dst, std::string_view(buf, static_cast<std::size_t>(n))));
        }
    }
    return {};
}

std::uint16_t temp_check(std::string_view random) {
    std::uint32_t h = 2166136261u;  // FNV-1a over the random digits and a fixed mark
    for (char c : std::string_view("pelmora-tmp")) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    for (char c : random) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return static_cast<std::uint16_t>(h ^ (h >> 16));
}

bool is_hex_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string hex4(std::uint16_t v) {
    static constexpr char kHex[] = "0123456789abcdef";
    return {kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
}

}  // namespace

bool is_temp_name(std::string_view name) {
    if (name.size() != kTempPrefix.size() + 16 || !name.starts_with(kTempPrefix)) return false;
    std::string_view digits = name.substr(kTempPrefix.size());
    if (!is_hex_digits(digits)) return false;
    return digits.substr(12) == hex4(temp_check(digits.substr(0, 12)));
}

Result<TempFile> create_temp_file(int dir, mode_t mode, TempMode how) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string random = random_suffix();
        TempFile temp{{}, std::string(kTempPrefix) + random + hex4(temp_check(random))};
        temp.fd.reset(::openat(dir, temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!temp.fd) {
            if (errno == EEXIST) continue;
            return sys_error("openat", errno);
        }
        // New and ours alone: the lock cannot be refused. It stays until the descriptor goes.
        ::flock(temp.fd.get(), LOCK_EX | LOCK_NB);
        if (how == TempMode::Exact && ::fchmod(temp.fd.get(), mode) != 0) {
            int err = errno;
            ::unlinkat(dir, temp.name.c_str(), 0);
            return sys_error("fchmod", err);
        }
        return temp;
    }
    return sys_error("openat", EEXIST);
}

void clean_stale_temps(int dir) {
    DirStream entries = DirStream::adopt(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!entries) return;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto old = [&](const struct timespec& t) { return now.tv_sec - t.tv_sec > kStaleTempSeconds; };  // last written
    while (const dirent* e = entries.next()) {
        if (!is_temp_name(e->d_name)) continue;
        struct stat st;
        if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) continue;
        if (!old(st.st_mtim)) continue;
        // Only a file no writer holds: a live writer keeps its flock until it is done.
        UniqueFd fd(::openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened;
        if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
            continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        ::unlinkat(dir, e->d_name, 0);
    }
}

Result<TempFile> copy_to_temp(const OpenFile& src, int dir) {
    TempFile temp = PELMORA_TRY(create_temp_file(dir, src.st.st_mode & 0777, TempMode::Exact));
    if (auto copied = copy_bytes(src.fd.get(), temp.fd.get()); !copied) {
        ::unlinkat(dir, temp.name.c_str(), 0);
        return copied.error();
    }
    return temp;
}

Result<void> copy_open_file(const OpenFile& src, int dir, const std::string& name) {
    mode_t mode = src.st.st_mode & 0777;
    UniqueFd dst(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode));
    if (!dst && errno != EEXIST) return sys_error("openat", errno);
    if (!dst) {
        // Something stands there already: the copy becomes a new entry in its place,
        // never written through what is there.
        TempFile temp = PELMORA_TRY(copy_to_temp(src, dir));
        if (::renameat(dir, temp.name.c_str(), dir, name.c_str()) != 0) {
            int err = errno;
            ::unlinkat(dir, temp.name.c_str(), 0);
            return sys_error("renameat", err);
        }
        return {};
    }
    auto copied = copy_bytes(src.fd.get(), dst.get());
    if (copied && ::fchmod(dst.get(), mode) != 0) copied = sys_error("fchmod", errno);
    if (!copied) ::unlinkat(dir, name.c_str(), 0);  // made here, so only ours goes
    return copied;
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, const AtomicWrite& how) {
    if (has_nul(target)) return sys_error("open", EINVAL);
    fs::path dir = target.parent_path();
    UniqueFd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return sys_error("open", errno);
    return write_file_atomic_at(dir_fd.get(), target.filename().native(), bytes, how);
}

std::string file_identity(const struct stat& st) {
    auto ns = [](const struct timespec& t) {
        return std::to_string(static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec);
    };
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           ns(st.st_mtim) + ":" + ns(st.st_ctim);
}

Result<void> write_file_atomic_at(int dir, const std::string& name, std::string_view bytes, const AtomicWrite& how,
                                  std::string* identity) {
    struct stat old;
    bool had_old = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    bool keep = how.rule == ModeRule::KeepOld && had_old;
    TempFile temp =
        PELMORA_TRY(create_temp_file(dir, keep ? old.st_mode & 07777 : how.new_mode,
                                     how.rule == ModeRule::AlwaysNew || keep ? TempMode::Exact : TempMode::Umask));
    auto fail = [&](Error error) -> Result<void> {
        ::unlinkat(dir, temp.name.c_str(), 0);
        return error;
    };
    if (auto written = write_all(temp.fd.get(), bytes); !written) return fail(written.error());
    if (::fsync(temp.fd.get()) != 0) return fail(sys_error("fsync", errno));
    // The descriptor (and its lock) is kept until the rename, so no cleaner takes it.
    if (::renameat(dir, temp.name.c_str(), dir, name.c_str()) != 0) return fail(sys_error("renameat", errno));
    // Taken after the rename, which changes the file's change time on some file systems.
    struct stat placed;
    if (identity) *identity = ::fstat(temp.fd.get(), &placed) == 0 ? file_identity(placed) : "";
    temp.fd.reset();
    // The rename is durable once the folder is flushed; the new content is in place
    // either way, so a folder that cannot be flushed is not reported as a failed write.
    UniqueFd flush(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (flush) ::fsync(flush.get());
    clean_stale_temps(dir);
    return {};
}

}  // namespace pelmora
