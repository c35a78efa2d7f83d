#include "files/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/dir_stream.h"
#include "base/os_error.h"
#include "base/write_all.h"

namespace pelmora {

namespace {

Error sys_error(int err) { return make_error(os_error_text(err)); }

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// Removes everything inside the open folder `dir_fd` (which it consumes).
Result<void> clear_dir_fd(int dir_fd) {
    DirStream dir = DirStream::adopt(dir_fd);
    if (!dir) return sys_error(dir.error());
    int fd = dir.fd();
    while (const dirent* e = dir.next()) {
        if (::unlinkat(fd, e->d_name, 0) == 0) continue;
        if (errno != EISDIR && errno != EPERM) return sys_error(errno);
        int child = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) return sys_error(errno);
        PELMORA_TRY_VOID(clear_dir_fd(child));
        if (::unlinkat(fd, e->d_name, AT_REMOVEDIR) != 0) return sys_error(errno);
    }
    if (dir.error() != 0) return sys_error(dir.error());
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
    if (has_nul(path)) return sys_error(EINVAL);
    if (path.empty()) return sys_error(ENOENT);
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return sys_error(errno);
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
    if (has_nul(path)) return sys_error(EINVAL);
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (links == Links::NoFollow ? O_NOFOLLOW : 0);
    OpenFile file{UniqueFd(::open(path.c_str(), flags)), {}};
    if (!file.fd) return sys_error(errno);
    if (::fstat(file.fd.get(), &file.st) != 0) return sys_error(errno);
    if (S_ISDIR(file.st.st_mode)) return sys_error(EISDIR);
    if (!S_ISREG(file.st.st_mode)) return make_error(kNotRegularFile);
    return file;
}

Result<bool> read_up_to(int fd, std::size_t max_bytes, std::string& out) {
    out.clear();
    std::size_t want = max_bytes + 1;  // one more byte tells "larger than the cap"
    out.resize(std::min<std::size_t>(want, 64 * 1024));
    std::size_t have = 0;
    while (have < want) {
        if (have == out.size()) out.resize(std::min(want, out.size() * 2));
        ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            out.clear();
            return sys_error(err);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    return have <= max_bytes;
}

Result<void> make_dirs(const fs::path& path, mode_t mode) {
    if (has_nul(path)) return sys_error(EINVAL);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return sys_error(EEXIST);
    }
    fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) PELMORA_TRY_VOID(make_dirs(parent, mode));
    if (::mkdir(path.c_str(), mode) != 0) {
        int err = errno;
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return sys_error(err);
    }
    return {};
}

Result<void> remove_tree(const fs::path& path) {
    if (has_nul(path)) return sys_error(EINVAL);
    fs::path parent = path.parent_path();
    UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return sys_error(errno);
    return remove_tree_at(dir.get(), path.filename().native());
}

Result<void> remove_tree_at(int dir, const std::string& name) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) return {};
    if (errno != EISDIR && errno != EPERM) return sys_error(errno);
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return sys_error(errno);
    PELMORA_TRY_VOID(clear_dir_fd(fd));
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return sys_error(errno);
    return {};
}

Result<void> copy_regular_file(const fs::path& from, const fs::path& to) {
    OpenFile src = PELMORA_TRY(open_regular(from, Links::NoFollow));
    if (has_nul(to)) return sys_error(EINVAL);
    fs::path parent = to.parent_path();
    UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return sys_error(errno);
    return copy_open_file(src, dir.get(), to.filename().native());
}

Result<OpenFile> open_regular_at(int dir, const std::string& name) {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
    OpenFile file{UniqueFd(::openat(dir, name.c_str(), flags)), {}};
    if (!file.fd) return sys_error(errno);
    if (::fstat(file.fd.get(), &file.st) != 0) return sys_error(errno);
    if (S_ISDIR(file.st.st_mode)) return sys_error(EISDIR);
    if (!S_ISREG(file.st.st_mode)) return make_error(kNotRegularFile);
    return file;
}

Result<void> copy_open_file(const OpenFile& src, int dir, const std::string& name) {
    mode_t mode = src.st.st_mode & 0777;
    UniqueFd dst(::openat(dir, name.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode));
    if (!dst) return sys_error(errno);
    struct stat dst_st;
    if (::fstat(dst.get(), &dst_st) != 0) return sys_error(errno);
    if (!S_ISREG(dst_st.st_mode)) return make_error(kNotRegularFile);
    bool fallback = false;
    off_t offset = 0;
    while (!fallback) {
        ssize_t n = ::copy_file_range(src.fd.get(), &offset, dst.get(), nullptr, 1 << 30, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
                fallback = true;
                break;
            }
            return sys_error(errno);
        }
    }
    if (fallback) {
        char buf[64 * 1024];
        while (true) {
            ssize_t n = ::pread(src.fd.get(), buf, sizeof buf, offset);
            if (n < 0) {
                if (errno == EINTR) continue;
                return sys_error(errno);
            }
            if (n == 0) break;
            offset += n;
            PELMORA_TRY_VOID(write_all(dst.get(), std::string_view(buf, static_cast<std::size_t>(n))));
        }
    }
    if ((dst_st.st_mode & 0777) != mode && ::fchmod(dst.get(), mode) != 0) return sys_error(errno);
    return {};
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, const AtomicWrite& how) {
    if (has_nul(target)) return sys_error(EINVAL);
    fs::path dir = target.parent_path();
    UniqueFd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return sys_error(errno);
    return write_file_atomic_at(dir_fd.get(), target.filename().native(), bytes, how);
}

Result<void> write_file_atomic_at(int dir, const std::string& name, std::string_view bytes, const AtomicWrite& how) {
    std::string base = name + ".brenvik-tmp.";

    struct stat old;
    bool had_old = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);

    UniqueFd fd;
    std::string temp;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        temp = base + random_suffix();
        fd.reset(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, how.new_mode));
        if (!fd && errno != EEXIST) return sys_error(errno);
    }
    if (!fd) return sys_error(EEXIST);

    auto fail = [&](int err) -> Result<void> {
        ::unlinkat(dir, temp.c_str(), 0);
        return sys_error(err);
    };
    if (auto written = write_all(fd.get(), bytes); !written) {
        ::unlinkat(dir, temp.c_str(), 0);
        return written;
    }
    if (how.rule == ModeRule::AlwaysNew) {
        if (::fchmod(fd.get(), how.new_mode) != 0) return fail(errno);
    } else if (had_old) {
        if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(errno);
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return fail(errno);
    // The rename is durable once the folder is flushed; the new content is in place
    // either way, so a folder that cannot be flushed is not reported as a failed write.
    UniqueFd flush(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (flush) ::fsync(flush.get());
    return {};
}

}  // namespace pelmora
