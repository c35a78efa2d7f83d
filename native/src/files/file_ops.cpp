/*
 * Wraps POSIX calls for the file commands: stat, realpath, opening regular files without blocking
 * or following links, bounded reads, folder creation and a tree removal that never follows links.
 * It also holds the new-file machinery behind every copy and atomic write. A new file starts in
 * begin_new_file (unnamed through O_TMPFILE, else under a checked temporary name logged in the
 * temp journal) and is then filled. place_new_file then fsyncs it and links or renames it over its
 * target, flush_folder makes the entry durable, and discard_new_file drops one that will not be
 * placed.
 */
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
#include "files/temp_journal.h"

namespace pelmora {

namespace {

// Every path call here checks this first, because c_str would end the string at the first NUL and
// the system would act on a shorter path.
bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// Removes everything inside the open folder `dir_fd` (which it consumes).
Result<void> clear_dir_fd(int dir_fd) {
    // The stream owns dir_fd from here; a failed adoption reports the error it recorded.
    DirStream dir = DirStream::adopt(dir_fd);
    if (!dir) return sys_error("fdopendir", dir.error());
    int fd = dir.fd();
    while (const dirent* e = dir.next()) {
        // Unlinking first, and recursing only on EISDIR or EPERM (what unlinkat without flags
        // gives for a folder), means a link to a folder is removed as a link; the child is also
        // opened with O_NOFOLLOW.
        if (::unlinkat(fd, e->d_name, 0) == 0) continue;
        if (errno != EISDIR && errno != EPERM) return sys_error("unlinkat", errno);
        int child = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) return sys_error("openat", errno);
        PELMORA_TRY_VOID(clear_dir_fd(child));
        // The child folder is empty by now and goes with AT_REMOVEDIR.
        if (::unlinkat(fd, e->d_name, AT_REMOVEDIR) != 0) return sys_error("unlinkat", errno);
    }
    // A nonzero stream error after the loop means readdir failed rather than reached the end.
    if (dir.error() != 0) return sys_error("readdir", dir.error());
    return {};
}

std::string random_suffix() {
    // Six random bytes become twelve lowercase hex digits, high nibble first: the byte 0x3c gives
    // "3c".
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
    // The errno is returned itself rather than -1, so callers can pass the result to
    // is_missing_error.
    if (has_nul(path)) return EINVAL;
    int rc = links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    return rc == 0 ? 0 : errno;
}

Result<fs::path> canonicalize(const fs::path& path) {
    if (has_nul(path)) return sys_error("realpath", EINVAL);
    // An empty path fails as ENOENT before realpath is asked; the buffer realpath allocates is
    // freed by the unique_ptr.
    if (path.empty()) return sys_error("realpath", ENOENT);
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return sys_error("realpath", errno);
    return fs::path(resolved.get());
}

bool is_within(const fs::path& base, const fs::path& path) {
    // Only as many components as `base` has are compared, as written and without resolving . or
    // ..: base "/a/b/" contains "/a/b" and "/a/b/c" but not "/a/bc". The empty component that a
    // trailing separator yields is skipped on the base side.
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
    // O_NONBLOCK keeps open from hanging on a FIFO with no writer. The type is checked with fstat
    // on the open descriptor, so the file that was checked is the file that will be read.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (links == Links::NoFollow ? O_NOFOLLOW : 0);
    OpenFile file{UniqueFd(::open(path.c_str(), flags)), {}};
    if (!file.fd) return sys_error("open", errno);
    if (::fstat(file.fd.get(), &file.st) != 0) return sys_error("fstat", errno);
    // A folder fails as EISDIR and any other non-regular type with kNotRegularFile, so callers can
    // tell the two apart.
    if (S_ISDIR(file.st.st_mode)) return sys_error("open", EISDIR);
    if (!S_ISREG(file.st.st_mode)) return make_error(kNotRegularFile);
    return file;
}

Result<bool> read_up_to(int fd, std::size_t max_bytes, std::string& out, std::optional<std::uint64_t> expected) {
    out.clear();
    std::size_t want = max_bytes + 1;  // one more byte tells "larger than the cap"
    // The first buffer is the expected size plus one (to see the end), or 64 KiB without a size,
    // never under 4096 unless `want` is smaller. For a 1 MiB cap and expected 10: want 1048577,
    // first 11, buffer 4096.
    std::size_t first = expected ? static_cast<std::size_t>(std::min<std::uint64_t>(*expected + 1, want)) : 64 * 1024;
    out.resize(std::min<std::size_t>(want, std::max<std::size_t>(first, 4096)));
    std::size_t have = 0;
    while (have < want) {
        // A full buffer doubles, up to `want`; the loop stops once `want` bytes are in, so at most
        // max_bytes + 1 bytes are ever held.
        if (have == out.size()) out.resize(std::min(want, out.size() * 2));
        std::size_t asked = out.size() - have;
        ssize_t n = ::read(fd, out.data() + have, asked);
        if (n < 0) {
            // An interrupted read is retried; any other error empties `out` before returning.
            if (errno == EINTR) continue;
            int err = errno;
            out.clear();
            return sys_error("read", err);
        }
        // A read of zero bytes is the end of the file.
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        // A regular file reads short only at its end: one that stops short exactly at the
        // size it was seen with needs no further read to say so.
        if (expected && static_cast<std::size_t>(n) < asked && have == *expected) break;
    }
    out.resize(have);
    // True only when the whole content fit: having read max_bytes + 1 bytes means there was more,
    // and `out` then keeps that extra byte.
    return have <= max_bytes;
}

Result<void> make_dirs(const fs::path& path, mode_t mode) {
    if (has_nul(path)) return sys_error("mkdir", EINVAL);
    struct stat st;
    // An existing folder (links followed) is success and an existing non-folder fails as EEXIST.
    // Otherwise parents are made first, recursively, down from the first one that exists.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return sys_error("mkdir", EEXIST);
    }
    fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) PELMORA_TRY_VOID(make_dirs(parent, mode));
    if (::mkdir(path.c_str(), mode) != 0) {
        int err = errno;
        // EEXIST is still success when a folder now stands there, as when another process made it
        // between the stat and the mkdir.
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return sys_error("mkdir", err);
    }
    return {};
}

Result<void> remove_tree(const fs::path& path) {
    if (has_nul(path)) return sys_error("open", EINVAL);
    fs::path parent = path.parent_path();
    // The parent is opened O_PATH and the last component is removed relative to it; a path with no
    // parent works in the current folder.
    UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return sys_error("open", errno);
    return remove_tree_at(dir.get(), path.filename().native());
}

Result<void> remove_tree_at(int dir, const std::string& name) {
    // The same order as clear_dir_fd, for one named entry: a file or link goes here, and only
    // EISDIR or EPERM lead to emptying it as a folder.
    if (::unlinkat(dir, name.c_str(), 0) == 0) return {};
    if (errno != EISDIR && errno != EPERM) return sys_error("unlinkat", errno);
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return sys_error("openat", errno);
    PELMORA_TRY_VOID(clear_dir_fd(fd));
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return sys_error("unlinkat", errno);
    return {};
}

Result<void> copy_regular_file(const fs::path& from, const fs::path& to) {
    // The source's last component is not followed, and the copy goes through copy_open_file with
    // its default Flush::Now.
    OpenFile src = PELMORA_TRY(open_regular(from, Links::NoFollow));
    if (has_nul(to)) return sys_error("open", EINVAL);
    fs::path parent = to.parent_path();
    UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return sys_error("open", errno);
    return copy_open_file(src, dir.get(), to.filename().native());
}

Result<OpenFile> open_regular_at(int dir, const std::string& name) {
    // The same checks as open_regular, relative to `dir`, always with O_NOFOLLOW.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
    OpenFile file{UniqueFd(::openat(dir, name.c_str(), flags)), {}};
    if (!file.fd) return sys_error("openat", errno);
    if (::fstat(file.fd.get(), &file.st) != 0) return sys_error("fstat", errno);
    if (S_ISDIR(file.st.st_mode)) return sys_error("openat", EISDIR);
    if (!S_ISREG(file.st.st_mode)) return make_error(kNotRegularFile);
    return file;
}

Result<OpenFile> reopen_regular(int found) {
    struct stat st;
    // Stats `found` itself, then defers to the overload with no /proc folder held open.
    if (::fstat(found, &st) != 0) return sys_error("fstat", errno);
    return reopen_regular(found, st);
}

Result<OpenFile> reopen_regular(int found, const struct stat& st, int proc_fds) {
    OpenFile file{{}, st};
    // The type comes from the caller's stat, so nothing that is not a regular file is ever opened
    // through /proc.
    if (S_ISDIR(file.st.st_mode)) return sys_error("open", EISDIR);
    if (!S_ISREG(file.st.st_mode)) return make_error(kNotRegularFile);
    // The descriptor holds that very file: opening it again through /proc cannot land
    // anywhere else.
    char self[64];
    // With `proc_fds` the name is the bare number inside that folder; without it, the absolute
    // /proc path from AT_FDCWD. Descriptor 7 gives "7" or "/proc/self/fd/7".
    std::snprintf(self, sizeof self, proc_fds < 0 ? "/proc/self/fd/%d" : "%d", found);
    file.fd.reset(::openat(proc_fds < 0 ? AT_FDCWD : proc_fds, self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.fd) return sys_error("open", errno);
    return file;
}

namespace {

// Copies every byte of `src` (from its start, whatever its position) to `dst`.
Result<void> copy_bytes(int src, int dst) {
    // copy_file_range with its own offset, starting at 0, leaves src's file position alone; each 1
    // GiB request repeats until it returns 0 at the end.
    bool fallback = false;
    off_t offset = 0;
    while (!fallback) {
        ssize_t n = ::copy_file_range(src, &offset, dst, nullptr, 1 << 30, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // These errors mean copy_file_range cannot serve these files. The pread loop then
            // continues from the offset already reached, and dst's position has advanced with it,
            // so no byte is written twice.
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
    // The 32-bit hash is folded to 16 bits by xoring its high half into its low half; that value
    // becomes the four check digits.
    std::uint32_t h = 2166136261u;  // FNV-1a over the random digits and a fixed mark
    for (char c : std::string_view("pelmora-tmp")) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    for (char c : random) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return static_cast<std::uint16_t>(h ^ (h >> 16));
}

bool is_hex_digits(std::string_view s) {
    // Lowercase only: uppercase hex fails, so a name must be in exactly the form new_temp_name
    // writes.
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string hex4(std::uint16_t v) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Four lowercase digits, most significant nibble first: 0x0a1f gives "0a1f".
    return {kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
}

}  // namespace

bool is_temp_name(std::string_view name) {
    // Exactly the prefix plus 16 characters: 12 random digits and then 4 that must equal hex4 of
    // temp_check over those 12. A name that merely starts with the prefix is therefore not taken
    // as temporary.
    if (name.size() != kTempPrefix.size() + 16 || !name.starts_with(kTempPrefix)) return false;
    std::string_view digits = name.substr(kTempPrefix.size());
    if (!is_hex_digits(digits)) return false;
    return digits.substr(12) == hex4(temp_check(digits.substr(0, 12)));
}

std::string new_temp_name() {
    std::string random = random_suffix();
    // Random digits followed by their check, the layout is_temp_name tests, so every name made
    // here passes it.
    return std::string(kTempPrefix) + random + hex4(temp_check(random));
}

namespace {

// A new file under a temporary name. The name is in the journal before the file exists
// (a kill right after its making still leaves it findable), and its identity once it does.
Result<NewFile> create_named(int dir, mode_t mode) {
    // Sixteen attempts, each with a fresh name; only EEXIST retries, and sixteen collisions fail
    // as EEXIST.
    for (int attempt = 0; attempt < 16; ++attempt) {
        NewFile file;
        file.name = new_temp_name();
        journal_temp_ahead(dir, file.name);
        // O_CREAT with O_EXCL and O_NOFOLLOW only ever creates a new file, never opening an
        // existing entry or a link. A failed open withdraws the name journaled just before.
        file.fd.reset(::openat(dir, file.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!file.fd) {
            int err = errno;
            journal_temp_withdrawn(dir, file.name);
            if (err == EEXIST) continue;
            return sys_error("openat", err);
        }
        struct stat st {};
        ::fstat(file.fd.get(), &st);  // a failure leaves an entry that matches no file
        journal_temp_made(dir, file.name, file.fd.get(), st);
        return file;
    }
    return sys_error("openat", EEXIST);
}

// Errors meaning O_TMPFILE is not available on this kernel or file system; only these fall back to
// a named file.
bool no_unnamed_files(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS; }

// Links the unnamed file `fd` at `name` in `dir`; EEXIST when the name is taken.
int link_unnamed(int fd, int dir, const std::string& name) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    // AT_SYMLINK_FOLLOW makes linkat link the file the /proc entry refers to rather than the entry
    // itself; the result is 0 or the errno.
    return ::linkat(AT_FDCWD, self, dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

}  // namespace

Result<NewFile> begin_new_file(int dir, mode_t mode, TempMode how) {
    NewFile file;
    // O_TMPFILE creates a file with no name in `dir` and needs write access.
    file.fd.reset(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (!file.fd) {
        if (!no_unnamed_files(errno)) return sys_error("openat", errno);
        // The named fallback is created with the same mode. Under TempMode::Umask no fchmod
        // follows, so the umask's narrowing at creation stays.
        file = PELMORA_TRY(create_named(dir, mode));
    }
    // A file system without permission bits (FAT: FUSE's driver answers ENOSYS, the kernel's
    // EPERM for a mode it cannot show) gives every new file the mode it has; the file is ours,
    // so nothing else makes fchmod fail so.
    if (how == TempMode::Exact && ::fchmod(file.fd.get(), mode) != 0 && errno != ENOSYS && errno != EOPNOTSUPP &&
        errno != EPERM) {
        int err = errno;
        // A real fchmod failure discards the file, removing its temporary name if it has one, so
        // the caller has nothing to clean up.
        discard_new_file(dir, file);
        return sys_error("fchmod", err);
    }
    return file;
}

Result<void> name_new_file(int dir, NewFile& file) {
    // A file that already has a name keeps it.
    if (!file.name.empty()) return {};
    struct stat st;
    if (::fstat(file.fd.get(), &st) != 0) return sys_error("fstat", errno);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = new_temp_name();
        // The name is journaled with the file's identity before linkat, so a crash right after the
        // link still finds it; a failed link is settled at once.
        journal_temp_name(dir, name, file.fd.get(), st);
        int err = link_unnamed(file.fd.get(), dir, name);
        if (err == 0) {
            file.name = std::move(name);
            return {};
        }
        journal_temp_settled();
        if (err != EEXIST) return sys_error("linkat", err);
    }
    return sys_error("linkat", EEXIST);
}

Result<void> place_new_file(int dir, NewFile& file, const std::string& name) {
    // fsync runs once: `flushed` stays set, so a retry after a failed rename does not flush again.
    if (!file.flushed) {
        if (::fsync(file.fd.get()) != 0) return sys_error("fsync", errno);
        file.flushed = true;
    }
    if (file.name.empty()) {
        // An unnamed file is linked straight at the target when the name is free, since linkat
        // never replaces an entry.
        int err = link_unnamed(file.fd.get(), dir, name);
        if (err == 0) return {};
        if (err != EEXIST) return sys_error("linkat", err);
        // Something stands there: the file needs a name of its own to be renamed over it.
        PELMORA_TRY_VOID(name_new_file(dir, file));
    }
    // renameat replaces the old entry in one step, so the target names either the old file or the
    // new one. Only after it succeeds are the temporary name cleared and the journal settled.
    if (::renameat(dir, file.name.c_str(), dir, name.c_str()) != 0) return sys_error("renameat", errno);
    file.name.clear();
    journal_temp_settled();
    return {};
}

void discard_new_file(int dir, NewFile& file) {
    // A failed unlink is ignored and a negative `dir` skips removal; the descriptor always closes,
    // which frees an unnamed file.
    if (!file.name.empty() && dir >= 0) {
        ::unlinkat(dir, file.name.c_str(), 0);
        journal_temp_settled();
    }
    file.name.clear();
    file.fd.reset();
}

Result<void> flush_folder(int dir) {
    // `dir` may be an O_PATH descriptor, which fsync cannot use, so the folder is reopened
    // read-only through ".".
    UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return sys_error("openat", errno);
    // Some file systems cannot flush a folder at all (EINVAL, ENOSYS, EOPNOTSUPP): nothing to wait for.
    if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return sys_error("fsync", errno);
    return {};
}

Result<void> flush_file_system(int fd) {
    if (::syncfs(fd) != 0) return sys_error("syncfs", errno);
    return {};
}

Result<NewFile> copy_to_new_file(const OpenFile& src, int dir) {
    // Only the source's permission bits (mode & 0777) are kept, without setuid, setgid or sticky,
    // and they are set exactly, whatever the umask.
    NewFile file = PELMORA_TRY(begin_new_file(dir, src.st.st_mode & 0777, TempMode::Exact));
    // A failed copy discards the partial file before the error is returned.
    if (auto copied = copy_bytes(src.fd.get(), file.fd.get()); !copied) {
        discard_new_file(dir, file);
        return copied.error();
    }
    return file;
}

Result<void> copy_open_file(const OpenFile& src, int dir, const std::string& name, Flush flush) {
    NewFile file = PELMORA_TRY(copy_to_new_file(src, dir));
    // Only a copy whose name is free may wait for the caller's flush: one that replaces an
    // entry would otherwise leave neither version after a power cut. Linking never replaces,
    // so an unnamed copy tries its name at once; a taken name is replaced as usual.
    if (flush == Flush::Later && file.name.empty()) {
        int err = link_unnamed(file.fd.get(), dir, name);
        if (err == 0) return {};
        if (err != EEXIST) {
            discard_new_file(dir, file);
            return sys_error("linkat", err);
        }
    }
    // Reached with Flush::Now, with a named fallback file, or when the name was taken;
    // place_new_file then fsyncs and renames over the old entry.
    if (auto placed = place_new_file(dir, file, name); !placed) {
        // place_new_file leaves the file to the caller on failure, so it is discarded here.
        discard_new_file(dir, file);
        return placed;
    }
    return {};
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, const AtomicWrite& how) {
    if (has_nul(target)) return sys_error("open", EINVAL);
    fs::path dir = target.parent_path();
    // The folder is opened O_PATH, and every later step works relative to this descriptor.
    UniqueFd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return sys_error("open", errno);
    return write_file_atomic_at(dir_fd.get(), target.filename().native(), bytes, how);
}

std::string file_identity(const struct stat& st) {
    // Seconds and nanoseconds are joined into one count, so two times that differ only in
    // nanoseconds give different text. Fields are colon-separated: device, inode, size,
    // modification time, change time.
    auto ns = [](const struct timespec& t) {
        return std::to_string(static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec);
    };
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           ns(st.st_mtim) + ":" + ns(st.st_ctim);
}

Result<NewFile> begin_replacement(int dir, const std::string& name, const AtomicWrite& how) {
    struct stat old;
    // The old entry is stat'ed without following a link; only a regular file there lends its mode,
    // including setuid, setgid and sticky (mask 07777).
    bool had_old = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    bool keep = how.rule == ModeRule::KeepOld && had_old;
    // The mode is exact when the old one is kept or under AlwaysNew; a new file under KeepOld gets
    // new_mode narrowed by the umask. Old 0600 stays 0600; with no old file, 0666 and umask 022
    // give 0644.
    return begin_new_file(dir, keep ? old.st_mode & 07777 : how.new_mode,
                          how.rule == ModeRule::AlwaysNew || keep ? TempMode::Exact : TempMode::Umask);
}

Result<void> finish_replacement(int dir, NewFile& file, const std::string& name, std::string* identity) {
    if (auto placed = place_new_file(dir, file, name); !placed) {
        discard_new_file(dir, file);
        return placed.error();
    }
    // Taken after the rename, which changes the file's change time on some file systems.
    struct stat placed;
    // A failed fstat leaves the identity as empty text.
    if (identity) *identity = ::fstat(file.fd.get(), &placed) == 0 ? file_identity(placed) : "";
    // The descriptor closes before the folder flush, so `file` holds none even when the flush
    // fails.
    file.fd.reset();
    // The new content is in place; a save is durable only once its folder is flushed too.
    if (auto flushed = flush_folder(dir); !flushed) {
        return make_error("Il file è stato scritto, ma la cartella non è stata salvata sul disco: " +
                          flushed.message());
    }
    return {};
}

Result<void> write_file_atomic_at(int dir, const std::string& name, std::string_view bytes, const AtomicWrite& how,
                                  std::string* identity) {
    NewFile file = PELMORA_TRY(begin_replacement(dir, name, how));
    // A failed write discards the unfinished file and leaves the target untouched.
    if (auto written = write_all(file.fd.get(), bytes); !written) {
        discard_new_file(dir, file);
        return written.error();
    }
    return finish_replacement(dir, file, name, identity);
}

}  // namespace pelmora
