#include "snapshot/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <span>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/dir_stream.h"
#include "base/json_text.h"
#include "base/os_error.h"
#include "base/strict_record.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "files/beneath.h"
#include "files/data_dir.h"
#include "files/file_ops.h"
#include "files/listing.h"
#include "files/sandbox.h"
#include "files/temp_journal.h"
#include "snapshot/manifest.h"

namespace pelmora {

namespace {

constexpr std::size_t kManifestReadCap = 512 * 1024 * 1024;

bool is_folder(const struct stat& st, const std::optional<FolderId>& id) {
    return id && st.st_dev == id->dev && st.st_ino == id->ino;
}

bool fd_is_folder(int fd, const std::optional<FolderId>& id) {
    struct stat st;
    return id && ::fstat(fd, &st) == 0 && is_folder(st, id);
}

// Whether the open folder `fd` is the folder `id` or lies somewhere below it.
bool lies_within(int fd, const std::optional<FolderId>& id) {
    if (!id) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    UniqueFd current;
    for (int depth = 0; depth < 4096; ++depth) {
        if (is_folder(st, id)) return true;
        UniqueFd parent(::openat(current ? current.get() : fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat up;
        if (!parent || ::fstat(parent.get(), &up) != 0) return false;
        if (up.st_dev == st.st_dev && up.st_ino == st.st_ino) return false;  // "/" is its own parent
        current = std::move(parent);
        st = up;
    }
    return false;
}

// Called for every file of the walk with the open folder that holds it and its name
// there; what it does, it does through that folder.
using FileVisitor = std::function<Result<void>(int dir_fd, const char* name, const WalkedFile& file)>;
// Called when the walk enters a folder (its name) and leaves it (nullptr).
using FolderVisitor = std::function<void(const char* name)>;

// Whether the walk must give each file's size: without, a file the folder reports as
// regular is not looked at again.
enum class Sizes { Needed, NotNeeded };

Result<void> walk_fd(int dir_fd, const std::string& prefix, const std::optional<FolderId>& exclude,
                     const FileVisitor& on_file, const FolderVisitor& on_folder, Sizes sizes = Sizes::Needed) {
    DirStream dir = DirStream::of(dir_fd);
    if (!dir) return sys_error("fdopendir", dir.error());
    while (const dirent* e = dir.next()) {
        std::string_view name = e->d_name;
        if (e->d_type == DT_LNK || is_temp_name(name)) continue;
        struct stat st;
        if (sizes == Sizes::NotNeeded && e->d_type == DT_REG) {
            st.st_mode = S_IFREG;
            st.st_size = 0;
        } else if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since the folder was read
            return sys_error("fstatat", errno);
        }
        bool bad_name = !is_valid_utf8(name);
        std::string shown = bad_name ? utf8_lossy(name) : std::string(name);
        std::string rel = prefix.empty() ? shown : prefix + "/" + shown;
        if (S_ISDIR(st.st_mode)) {
            if (is_ignored_dir(name) || is_folder(st, exclude)) continue;
            if (bad_name) {
                PELMORA_TRY_VOID(on_file(dir_fd, e->d_name, {.rel = std::move(rel), .size = 0, .bad_name = true}));
                continue;
            }
            UniqueFd child(::openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child && errno == ELOOP) continue;  // swapped for a link since the look
            if (!child) return sys_error("openat", errno);
            if (on_folder) on_folder(e->d_name);
            auto walked = walk_fd(child.get(), rel, exclude, on_file, on_folder, sizes);
            if (on_folder) on_folder(nullptr);
            PELMORA_TRY_VOID(walked);
        } else if (S_ISREG(st.st_mode)) {
            WalkedFile file{
                .rel = std::move(rel), .size = static_cast<std::uint64_t>(st.st_size), .bad_name = bad_name};
            PELMORA_TRY_VOID(on_file(dir_fd, e->d_name, file));
        }
    }
    if (dir.error() != 0) return sys_error("readdir", dir.error());
    return {};
}

// The work folder, opened once, and the path that descriptor has now.
struct WorkFolder {
    UniqueFd fd;
    fs::path path;
};

Result<WorkFolder> open_work(const std::string& root) {
    WorkFolder work{
        UniqueFd(root.find('\0') == std::string::npos ? ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1),
        {}};
    if (!work.fd) {
        int err = root.find('\0') == std::string::npos ? errno : EINVAL;
        auto canonical = canonicalize(fs::path(root));
        return make_error("Cartella non trovata: " + (canonical ? os_error_text(err) : canonical.message()));
    }
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", work.fd.get());
    work.path = PELMORA_TRY(canonicalize(self));
    return work;
}

// Beside the manifest: who the work folder was, so that a restore acts only on that
// folder, whatever its path names by then. Device and inode alone are not enough: a folder
// removed and made again at once may take the same inode number. Two further marks tell
// such a folder apart, each kept where the file system gives it: the birth time, and the
// folder's file handle (name_to_handle_at), the file system's own lasting name for that very
// inode, which on ext2/3/4, XFS, Btrfs, tmpfs and NFS carries the inode's generation and so
// changes when the number is reused (ext2 and ext3 keep no birth time). Neither writes
// anything into the person's folder, as a marker file or an attribute would, and its change
// time moves with every file made in it. Where a file system gives neither (FAT without
// export support), a folder is known by device and inode as before.
constexpr const char* kFolderFile = "folder.json";
constexpr const char* kRestoreChanged =
    "Il ripristino non è stato eseguito: i file da ripristinare o da eliminare non sono più quelli confermati.";

constexpr std::array<RecordField, 4> kFolderFields{{
    {"device", FieldKind::Text, true},
    {"inode", FieldKind::Text, true},
    {"born", FieldKind::Text, false},
    {"handle", FieldKind::Text, false},
}};

struct FolderIdentity {
    std::string device, inode, born, handle;
};

// The file handle of the open folder as "<type>:<hex bytes>", or empty where there is none.
std::string handle_of(int fd) {
    alignas(struct file_handle) unsigned char storage[sizeof(struct file_handle) + MAX_HANDLE_SZ] = {};
    auto* handle = reinterpret_cast<struct file_handle*>(storage);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    if (::name_to_handle_at(fd, "", handle, &mount_id, AT_EMPTY_PATH) != 0) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = std::to_string(handle->handle_type) + ":";
    const unsigned char* bytes = storage + sizeof(struct file_handle);
    for (unsigned i = 0; i < handle->handle_bytes && i < MAX_HANDLE_SZ; ++i) {
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 15]);
    }
    return out;
}

FolderIdentity identity_of(int fd) {
    struct statx st {};
    FolderIdentity id;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) != 0) return id;
    id.device = std::to_string(st.stx_dev_major) + ":" + std::to_string(st.stx_dev_minor);
    id.inode = std::to_string(st.stx_ino);
    if (st.stx_mask & STATX_BTIME)
        id.born = std::to_string(st.stx_btime.tv_sec) + "." + std::to_string(st.stx_btime.tv_nsec);
    id.handle = handle_of(fd);
    return id;
}

std::string serialize_folder_identity(int fd) {
    FolderIdentity id = identity_of(fd);
    nlohmann::json record{{"device", id.device}, {"inode", id.inode}};
    if (!id.born.empty()) record["born"] = id.born;
    if (!id.handle.empty()) record["handle"] = id.handle;
    return json_dump(record);
}

// A snapshot made before identities were kept has none, and restores as it always did; one
// made before handles were kept is checked by what it has.
Result<void> check_folder_identity(const fs::path& snapshot, int work_fd) {
    auto file = open_regular(snapshot / kFolderFile, Links::NoFollow);
    if (!file && file.error().code == ENOENT) return {};
    std::string text;
    auto whole = file ? read_up_to(file->fd.get(), 64 * 1024, text) : Result<bool>(file.error());
    if (!whole || !*whole) return make_error("Istantanea non valida: " + (whole ? "troppo grande" : whole.message()));
    RecordValues values = PELMORA_TRY(read_strict_record(text, {"FolderIdentity", kFolderFields}));
    FolderIdentity now = identity_of(work_fd);
    auto text_of = [&](std::size_t i) { return values[i] ? std::get<std::string>(*values[i]) : std::string(); };
    // A mark kept then must be there now and equal; a birth time may be missing on either side
    // (a snapshot taken before the file system's driver reported one).
    bool same = text_of(0) == now.device && text_of(1) == now.inode &&
                (text_of(2).empty() || now.born.empty() || text_of(2) == now.born) &&
                (text_of(3).empty() || text_of(3) == now.handle);
    if (!same) {
        return make_error(
            "Il ripristino non è stato eseguito: la cartella di lavoro non è quella da cui è stata presa "
            "l'istantanea.");
    }
    return {};
}

// The folders of the snapshot's copy, made the first time a file is copied into them.
class CopyFolders {
public:
    explicit CopyFolders(fs::path files) : files_(std::move(files)) {}

    void enter(const char* name) {
        if (name) levels_.push_back({name, {}});
        else levels_.pop_back();
    }

    // The folder that takes the files of the folder being walked.
    Result<int> current() {
        if (!top_) {
            PELMORA_TRY_VOID(make_dirs(files_));
            top_.reset(::open(files_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!top_) return sys_error("open", errno);
        }
        int parent = top_.get();
        for (Level& level : levels_) {
            if (!level.fd) {
                if (::mkdirat(parent, level.name.c_str(), 0777) != 0 && errno != EEXIST)
                    return sys_error("mkdirat", errno);
                level.fd.reset(::openat(parent, level.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!level.fd) return sys_error("openat", errno);
            }
            parent = level.fd.get();
        }
        return parent;
    }

private:
    struct Level {
        std::string name;
        UniqueFd fd;
    };
    fs::path files_;
    UniqueFd top_;
    std::vector<Level> levels_;
};

// Reads up to `want` bytes into `buf`; fewer only at the end. -1 on a read error.
ssize_t read_block(int fd, std::string& buf, std::size_t want) {
    std::size_t have = 0;
    while (have < want) {
        ssize_t n = ::read(fd, buf.data() + have, want - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(have);
}

// Whether two open files (either may have failed to open) hold the same content and
// permission bits; a side that cannot be read counts as having none, so two unreadable
// sides are the same. The
// sizes given by fstat bound the reads, so a small file costs one read on each side.
bool same_content(const Result<OpenFile>& a, const Result<OpenFile>& b) {
    if (!a || !b) return !a && !b;
    if (a->st.st_size != b->st.st_size || (a->st.st_mode & 0777) != (b->st.st_mode & 0777)) return false;
    // Grown to the largest file met, up to 256 KiB: most files are small.
    static thread_local std::string lbuf, rbuf;
    constexpr std::size_t kBlock = 256 * 1024;
    auto left = static_cast<std::uint64_t>(a->st.st_size);
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
        if (lbuf.size() < want) {
            lbuf.resize(want);
            rbuf.resize(want);
        }
        ssize_t n = read_block(a->fd.get(), lbuf, want);
        ssize_t m = read_block(b->fd.get(), rbuf, want);
        if (n < 0 || m < 0 || n != m) return false;
        if (n == 0) return true;  // both ended early
        if (std::memcmp(lbuf.data(), rbuf.data(), static_cast<std::size_t>(n)) != 0) return false;
        left -= static_cast<std::uint64_t>(n);
    }
    return true;
}

constexpr int kCopyFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

Result<OpenFile> regular_copy(UniqueFd fd) {
    OpenFile file{std::move(fd), {}};
    if (::fstat(file.fd.get(), &file.st) != 0) return sys_error("fstat", errno);
    if (!S_ISREG(file.st.st_mode)) return make_error(kNotRegularFile);
    return file;
}

Result<OpenFile> open_copy(const std::optional<Beneath>& files, const std::vector<std::string>& parts) {
    if (!files) return sys_error("openat", ENOENT);
    Opened opened = files->open(parts, kCopyFlags);
    if (opened.reach != Reach::Found) return sys_error("openat", opened.error != 0 ? opened.error : ENOENT);
    return regular_copy(std::move(opened.fd));
}

// What the work folder holds where the manifest lists a file.
enum class Place { Same, Differs, LeftOut };

struct Checked {
    std::optional<Error> refused;
    Place place = Place::Same;
};

// Whether the entry lies in the data folder (or is it): such an entry is never part of
// a snapshot, whatever its manifest says.
bool in_data_folder(const Entry& entry, const std::optional<FolderId>& data) {
    if (!data) return false;
    for (const UniqueFd& fd : entry.folder_fds()) {
        if (fd_is_folder(fd.get(), data)) return true;
    }
    struct stat st;
    return ::fstatat(entry.folder(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && is_folder(st, data);
}

// Compares one listed file with the snapshot's copy. The work folder is looked up name by
// name without following any link: a link standing where a file or folder was differs.
// `data` is given when the data folder may lie below the work folder: the folders on
// the way are then checked against it.
Checked check_file(const Beneath& work, const std::optional<Beneath>& files, const std::string& rel,
                   const std::optional<FolderId>& data) {
    std::vector<std::string> parts;
    if (!split_walked_path(rel, parts)) return {outside_error(rel), Place::Same};
    Result<OpenFile> current = sys_error("openat", ENOENT);
    if (data) {
        std::size_t link_at = 0;
        Entry entry = work.entry_no_links(parts, Folders::Existing, link_at);
        if (entry.reach == Reach::Found && in_data_folder(entry, data)) return {std::nullopt, Place::LeftOut};
        if (entry.reach == Reach::Found && link_at < parts.size()) return {std::nullopt, Place::Differs};
        if (entry.reach == Reach::Found) {
            UniqueFd found(::openat(entry.folder(), entry.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (found) current = reopen_regular(found.get());
        }
    } else {
        // Found without being opened: a FIFO, socket or device node there is only looked at.
        Opened opened = work.open_no_links(parts, O_PATH);
        if (opened.reach == Reach::Outside) return {std::nullopt, Place::Differs};
        if (opened.reach == Reach::Found) current = reopen_regular(opened.fd.get());
    }
    Result<OpenFile> copy = open_copy(files, parts);
    return {std::nullopt, same_content(current, copy) ? Place::Same : Place::Differs};
}

// Whether the data folder may lie below the work folder (always so when its place is
// not known).
bool data_folder_below(const fs::path& work, const std::optional<FolderId>& data) {
    if (!data) return false;
    if (data->path.empty()) return true;
    auto canonical = canonicalize(data->path);
    return !canonical || is_within(work, *canonical);
}

// Gives the calling thread a table of descriptors of its own, holding only the standard
// streams and `keep` (the folders its lookups start from), so that it can close many at
// once and no other thread's descriptor is kept open by it. False where the system
// refuses: the thread then shares the process's table as before.
bool own_descriptor_table(std::array<int, 2> keep) {
    if (::unshare(CLONE_FILES) != 0) return false;
    std::sort(keep.begin(), keep.end());
    unsigned low = 3;
    for (int fd : keep) {
        if (fd < 0 || static_cast<unsigned>(fd) < low) continue;
        if (static_cast<unsigned>(fd) > low) (void)::close_range(low, static_cast<unsigned>(fd) - 1, 0);
        low = static_cast<unsigned>(fd) + 1;
    }
    (void)::close_range(low, ~0U, 0);
    return true;
}

// Compares listed files the way check_file does, one folder at a time: each folder is
// looked up once, in the work folder (no link followed) and in the copy, and each file in
// it by its name alone there. Whatever that road does not settle plainly (a folder that
// cannot be reached, a name that is not a plain entry) takes check_file's whole lookup, so
// the answers are the same. Only for the checks: the restore itself looks up again.
// On a thread with a table of its own, the descriptors of checked files are closed a few
// hundred at a time (close_range over runs of them), which spares one call per descriptor.
class FolderChecker {
public:
    FolderChecker(const Beneath& work, const std::optional<Beneath>& files, bool own_table)
        : work_(work),
          files_(files),
          proc_fds_(::open(own_table ? "/proc/thread-self/fd" : "/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC)),
          batched_(own_table) {}
    FolderChecker(const FolderChecker&) = delete;
    FolderChecker& operator=(const FolderChecker&) = delete;
    ~FolderChecker() { close_spent(); }

    Checked check(const std::string& rel) {
        UniqueFd found;
        std::optional<Result<OpenFile>> copy, current;
        Checked answer = compare(rel, found, copy, current);
        spend(found);
        if (copy && *copy) spend((*copy)->fd);
        if (current && *current) spend((*current)->fd);
        return answer;
    }

private:
    // The descriptors opened for the file are left in `found`, `copy` and `current`.
    Checked compare(const std::string& rel, UniqueFd& found, std::optional<Result<OpenFile>>& copy,
                    std::optional<Result<OpenFile>>& current) {
        if (!split_walked_path(rel, parts_)) return {outside_error(rel), Place::Same};
        std::string_view folder(rel.data(), rel.size() - parts_.back().size());
        if (!entered_ || folder != folder_) enter(folder);
        if (!work_dir_) return check_file(work_, files_, rel, std::nullopt);
        const char* name = parts_.back().c_str();
        found.reset(::openat(work_dir_.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!found && errno != ENOENT) return check_file(work_, files_, rel, std::nullopt);
        if (found && ::fstat(found.get(), &st) != 0) return check_file(work_, files_, rel, std::nullopt);
        if (found && S_ISLNK(st.st_mode)) return {std::nullopt, Place::Differs};

        UniqueFd quick(copy_dir_ ? ::openat(copy_dir_.get(), name, kCopyFlags | O_NOFOLLOW | O_CLOEXEC) : -1);
        const Result<OpenFile>& theirs =
            copy.emplace(quick ? regular_copy(std::move(quick)) : open_copy(files_, parts_));
        // As same_content answers: a side that cannot be read counts as having nothing.
        if (!theirs) {
            bool readable = found && current.emplace(reopen(found.get(), st)).ok();
            return {std::nullopt, readable ? Place::Differs : Place::Same};
        }
        if (!found || !S_ISREG(st.st_mode) || st.st_size != theirs->st.st_size ||
            (st.st_mode & 0777) != (theirs->st.st_mode & 0777))
            return {std::nullopt, Place::Differs};
        const Result<OpenFile>& ours = current.emplace(reopen(found.get(), st));
        return {std::nullopt, same_content(ours, theirs) ? Place::Same : Place::Differs};
    }

    Result<OpenFile> reopen(int found, const struct stat& st) const {
        return reopen_regular(found, st, proc_fds_ ? proc_fds_.get() : -1);
    }

    // Closes `fd` now, or with the next batch on a table of its own.
    void spend(UniqueFd& fd) {
        if (!batched_ || !fd) return fd.reset();
        spent_.push_back(fd.release());
        if (spent_.size() >= kSpentBatch) close_spent();
    }

    // Closes the spent descriptors, each unbroken run of numbers in one call: every number
    // in a run is one of them, so nothing else is closed.
    void close_spent() {
        std::sort(spent_.begin(), spent_.end());
        for (std::size_t i = 0; i < spent_.size();) {
            std::size_t j = i + 1;
            while (j < spent_.size() && spent_[j] == spent_[j - 1] + 1) ++j;
            (void)::close_range(static_cast<unsigned>(spent_[i]), static_cast<unsigned>(spent_[j - 1]), 0);
            i = j;
        }
        spent_.clear();
    }

    void enter(std::string_view folder) {
        entered_ = true;
        folder_.assign(folder);
        std::span<const std::string> parts(parts_.data(), parts_.size() - 1);
        Opened work = work_.open_no_links(parts, O_PATH | O_DIRECTORY);
        work_dir_ = work.reach == Reach::Found ? std::move(work.fd) : UniqueFd();
        copy_dir_.reset();
        if (files_) {
            Opened copy = files_->open(parts, O_PATH | O_DIRECTORY);
            if (copy.reach == Reach::Found) copy_dir_ = std::move(copy.fd);
        }
    }

    // Well below the usual limit of 1,024 descriptors a table.
    static constexpr std::size_t kSpentBatch = 192;

    const Beneath& work_;
    const std::optional<Beneath>& files_;
    std::vector<std::string> parts_;
    bool entered_ = false;
    std::string folder_;  // the folder part of the last path, "/" included
    UniqueFd work_dir_, copy_dir_;
    UniqueFd proc_fds_;
    bool batched_;
    std::vector<int> spent_;
};

// Resolves and compares every listed file on a few threads, while the calling thread runs
// `alongside` (the walk for new files): the files are independent, and the caller then acts
// on the answers in manifest order, so the outcome is the same as one file after another.
// Each thread takes runs of neighbouring paths, which mostly share their folder. The
// threads started here take tables of descriptors of their own; the calling thread, which
// joins them once `alongside` is done, keeps the process's.
template <class Alongside>
std::vector<Checked> check_in_parallel(const Beneath& work, const std::optional<Beneath>& files,
                                       const std::vector<std::string>& rels, const std::optional<FolderId>& data,
                                       Alongside alongside) {
    std::vector<Checked> out(rels.size());
    constexpr std::size_t kRun = 256;
    std::atomic<std::size_t> next{0};
    auto worker = [&](bool started_here) {
        bool own_table = started_here && own_descriptor_table({work.fd(), files ? files->fd() : -1});
        FolderChecker checker(work, files, own_table);
        for (std::size_t start; (start = next.fetch_add(kRun)) < rels.size();) {
            for (std::size_t i = start; i < std::min(start + kRun, rels.size()); ++i)
                out[i] = data ? check_file(work, files, rels[i], data) : checker.check(rels[i]);
        }
    };
    unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    if (rels.size() < 64) count = 1;
    {
        std::vector<std::jthread> threads;
        for (unsigned t = 1; t < count; ++t) threads.emplace_back(worker, true);
        alongside();
        worker(false);
    }
    return out;
}

// The folder that `parts` name below the work folder, opened (O_PATH) with no link
// followed on the way.
Result<UniqueFd> open_folder(const Beneath& work, std::span<const std::string> parts) {
    if (parts.empty()) return UniqueFd(::fcntl(work.fd(), F_DUPFD_CLOEXEC, 0));
    std::size_t link_at = 0;
    Entry entry = work.entry_no_links(parts, Folders::Existing, link_at);
    if (entry.reach != Reach::Found || link_at < parts.size())
        return sys_error("openat", entry.error ? entry.error : ENOTDIR);
    UniqueFd fd(::openat(entry.folder(), entry.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return sys_error("openat", errno);
    return fd;
}

// A restore in two steps, so that a failure (a full disk, say) changes nothing: first
// every file to put back is copied to a new temporary file beside its place, then, once
// all are there, each is renamed over whatever stands in its place (a file,
// a hard link, a link, a FIFO, a socket, a device node), which is never opened. Folders
// made on the way, and links that stood where a folder belongs, are put back as they
// were when the first step fails.
class Restorer {
public:
    Restorer(const Beneath& work, const std::optional<Beneath>& files) : work_(work), files_(files) {}
    Restorer(const Restorer&) = delete;
    Restorer& operator=(const Restorer&) = delete;
    ~Restorer() { roll_back(); }

    // Copies the snapshot's file to a temporary file beside `rel`.
    Result<void> stage(const std::string& rel) {
        std::vector<std::string> parts;
        if (!split_walked_path(rel, parts)) return outside_error(rel);
        auto failed = [&](const std::string& why) {
            return make_error("Ripristino di " + rel + " non riuscito: " + why);
        };
        Result<OpenFile> copy = open_copy(files_, parts);
        if (!copy) return failed(copy.message());
        std::span<const std::string> folder(parts.data(), parts.size() - 1);
        if (!last_dir_ || !std::ranges::equal(folder, last_folder_)) {
            // Files come in walk order: most share the folder of the one before.
            last_dir_.reset();
            auto dir = make_folder(folder);
            if (!dir) return failed(dir.message());
            last_dir_ = std::move(dir).value();
            last_folder_.assign(folder.begin(), folder.end());
        }
        int dir = last_dir_.get();
        struct stat st;
        if (::fstatat(dir, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            return failed(os_error_text(EISDIR));
        auto made = copy_to_new_file(*copy, dir);
        if (!made) return failed(made.message());
        NewFile file = std::move(made).value();
        remember_device(dir);
        // Unnamed files leave nothing behind when the program is killed, but each holds a
        // descriptor until it is placed: past a share of the process's limit, the rest are
        // named (and journaled) and their descriptors closed.
        if (++unnamed_ > unnamed_cap()) {
            if (auto named = name_new_file(dir, file); !named) {
                discard_new_file(dir, file);
                return failed(named.message());
            }
            file.fd.reset();
        }
        staged_.push_back({rel, std::move(parts), std::move(file)});
        return {};
    }

    // Flushes every staged file (one syncfs per file system), then puts each in its place;
    // `done` gets each one put back. The folders are the caller's to flush (flush_devices),
    // once, after the removals that follow. After a failure the files not yet in place keep
    // what they had.
    Result<void> commit(std::vector<std::string>& done) {
        last_dir_.reset();
        PELMORA_TRY_VOID(flush_devices());
        for (Staged& file : staged_) file.file.flushed = true;
        std::optional<Error> failure;
        for_each_folder([&](int dir, Staged& file) {
            if (failure) return;
            auto placed =
                dir < 0 ? Result<void>(sys_error("openat", ENOENT)) : place_new_file(dir, file.file, file.parts.back());
            if (!placed) {
                failure = make_error("Ripristino di " + file.rel + " non riuscito: " + placed.message());
                return;
            }
            done.push_back(file.rel);
        });
        if (failure) return std::move(*failure);
        staged_.clear();
        undo_.clear();
        return {};
    }

    // Flushes the file systems that staged files and their folders lie on, and the one that
    // holds `also` (an open folder; -1 for none), each once.
    Result<void> flush_devices(int also = -1) {
        struct stat st;
        if (also >= 0 && ::fstat(also, &st) == 0 && devices_.contains(st.st_dev)) also = -1;
        for (const auto& [dev, fd] : devices_) {
            if (auto flushed = flush_file_system(fd.get()); !flushed)
                return make_error("Ripristino non salvato sul disco: " + flushed.message());
        }
        if (also >= 0) {
            if (auto flushed = flush_file_system(also); !flushed)
                return make_error("Ripristino non salvato sul disco: " + flushed.message());
        }
        return {};
    }

private:
    struct Staged {
        std::string rel;
        std::vector<std::string> parts;
        NewFile file;
    };

    void remember_device(int dir) {
        struct stat st;
        if (::fstat(dir, &st) != 0 || devices_.contains(st.st_dev)) return;
        UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd) devices_.emplace(st.st_dev, std::move(fd));
    }

    static std::size_t unnamed_cap() {
        struct rlimit limit;
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 512;
        return std::max<std::size_t>(64, static_cast<std::size_t>(limit.rlim_cur) / 2);
    }
    // A change to the folders made while staging: a folder made, or made in place of a link.
    struct FolderChange {
        std::vector<std::string> parts;
        std::optional<std::string> link;  // the text of the link it replaced
    };

    // The folder for a file, made when missing; a link in place of a folder is replaced by
    // a real folder (nothing is ever written through a link).
    Result<UniqueFd> make_folder(std::span<const std::string> parts) {
        UniqueFd dir(::fcntl(work_.fd(), F_DUPFD_CLOEXEC, 0));
        if (!dir) return sys_error("fcntl", errno);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const char* name = parts[i].c_str();
            struct stat st;
            bool exists = ::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (!exists && errno != ENOENT) return sys_error("fstatat", errno);
            std::optional<std::string> link;
            if (exists && S_ISLNK(st.st_mode)) {
                link = PELMORA_TRY(read_link_at(dir.get(), name));
                if (::unlinkat(dir.get(), name, 0) != 0) return sys_error("unlinkat", errno);
            } else if (exists && !S_ISDIR(st.st_mode)) {
                return sys_error("mkdirat", ENOTDIR);
            }
            if (!exists || link) {
                if (::mkdirat(dir.get(), name, 0777) == 0) {
                    undo_.push_back({{parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i) + 1}, link});
                } else if (errno != EEXIST || link) {  // EEXIST: made meanwhile by someone else
                    int err = errno;
                    if (link) (void)::symlinkat(link->c_str(), dir.get(), name);
                    return sys_error("mkdirat", err);
                }
            }
            UniqueFd next(::openat(dir.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next) return sys_error("openat", errno);
            dir = std::move(next);
        }
        return dir;
    }

    static Result<std::string> read_link_at(int dir, const char* name) {
        std::string text(4096, '\0');
        ssize_t n = ::readlinkat(dir, name, text.data(), text.size());
        if (n < 0) return sys_error("readlinkat", errno);
        if (static_cast<std::size_t>(n) >= text.size()) return sys_error("readlinkat", ENAMETOOLONG);
        text.resize(static_cast<std::size_t>(n));
        return text;
    }

    // Calls `act` for every staged file with its folder opened (-1 when it can no longer
    // be reached), one lookup per folder.
    template <class Act>
    void for_each_folder(Act act) {
        std::vector<std::size_t> order(staged_.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        auto folder_of = [&](std::size_t i) {
            const auto& p = staged_[i].parts;
            return std::span<const std::string>(p.data(), p.size() - 1);
        };
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return std::lexicographical_compare(folder_of(a).begin(), folder_of(a).end(), folder_of(b).begin(),
                                                folder_of(b).end());
        });
        UniqueFd dir;
        bool reached = false;
        for (std::size_t k = 0; k < order.size(); ++k) {
            std::size_t i = order[k];
            if (k == 0 || !std::ranges::equal(folder_of(i), folder_of(order[k - 1]))) {
                auto opened = open_folder(work_, folder_of(i));
                reached = opened.ok();
                dir = reached ? std::move(opened).value() : UniqueFd();
            }
            act(reached ? dir.get() : -1, staged_[i]);
        }
    }

    // Removes the temporary files still staged and puts the folders back as they were.
    void roll_back() {
        for_each_folder([](int dir, Staged& file) { discard_new_file(dir, file.file); });
        staged_.clear();
        for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
            std::span<const std::string> parent(it->parts.data(), it->parts.size() - 1);
            auto dir = open_folder(work_, parent);
            if (!dir) continue;
            const char* name = it->parts.back().c_str();
            if (::unlinkat(dir->get(), name, AT_REMOVEDIR) == 0 && it->link)
                (void)::symlinkat(it->link->c_str(), dir->get(), name);
        }
        undo_.clear();
    }

    const Beneath& work_;
    const std::optional<Beneath>& files_;
    std::vector<std::string> last_folder_;
    UniqueFd last_dir_;
    std::vector<Staged> staged_;
    std::vector<FolderChange> undo_;
    std::map<dev_t, UniqueFd> devices_;
    std::size_t unnamed_ = 0;
};

// The error of a restore that stopped part-way, naming what it had already done.
Error stopped_restore(const Error& error, const std::vector<std::string>& restored,
                      const std::vector<std::string>& deleted) {
    if (restored.empty() && deleted.empty()) return error;
    auto named = [](std::vector<std::string> rels) {
        std::sort(rels.begin(), rels.end());
        constexpr std::size_t kShown = 20;
        std::string out;
        for (std::size_t i = 0; i < rels.size() && i < kShown; ++i) out += (i ? ", " : "") + rels[i];
        if (rels.size() > kShown) out += " e altri " + std::to_string(rels.size() - kShown);
        return out;
    };
    std::string text = error.message;
    if (!restored.empty()) text += ". Già ripristinati: " + named(restored);
    if (!deleted.empty()) text += ". Già eliminati: " + named(deleted);
    return make_error(text);
}

Result<Manifest> read_manifest(const fs::path& snapshot) {
    auto file = open_regular(snapshot / "manifest.json", Links::NoFollow);
    std::string text;
    if (!file) return make_error("Istantanea non trovata");
    auto whole = read_up_to(file->fd.get(), kManifestReadCap, text);
    if (!whole || !*whole || !is_valid_utf8(text)) return make_error("Istantanea non trovata");
    return parse_manifest(text);
}

struct SnapshotPlace {
    fs::path folder;
    std::optional<FolderId> data_folder;
};

Result<SnapshotPlace> snapshot_place(const std::string& chat, const std::string& id) {
    fs::path data = PELMORA_TRY(data_dir_path());
    PELMORA_TRY_VOID(check_snapshot_id(chat));
    PELMORA_TRY_VOID(check_snapshot_id(id));
    SnapshotPlace place{data / "snapshots" / chat / id, std::nullopt};
    struct stat st;
    if (stat_path(data, st, Links::Follow) == 0) place.data_folder = FolderId{st.st_dev, st.st_ino, data};
    return place;
}

}  // namespace

Result<void> check_snapshot_id(std::string_view id) {
    bool ok = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!ok) return make_error("Identificativo non valido: " + std::string(id));
    return {};
}

Result<void> walk_snapshot_files(const fs::path& root, const fs::path& folder, std::optional<FolderId> exclude,
                                 std::vector<WalkedFile>& out) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return sys_error("open", errno);
    if (lies_within(fd.get(), exclude)) return {};
    auto collect = [&](int, const char*, const WalkedFile& file) -> Result<void> {
        out.push_back(file);
        return {};
    };
    return walk_fd(fd.get(), display_relative(root, folder), exclude, collect, nullptr);
}

Result<SnapshotSummary> create_snapshot(const std::string& root, const fs::path& snapshot,
                                        std::optional<FolderId> exclude) {
    WorkFolder work = PELMORA_TRY(open_work(root));

    // Files are copied as the walk meets them, each opened in the folder the walk holds
    // open, so a folder swapped for a link meanwhile is never entered.
    Manifest manifest;
    std::uint64_t total = 0;
    bool over = false;
    CopyFolders copies(snapshot / "files");
    // The walk does not look at a file twice: its size is the opened file's.
    auto copy = [&](int dir_fd, const char* name, const WalkedFile& file) -> Result<void> {
        if (file.bad_name) {
            manifest.skipped.push_back(file.rel);
            return {};
        }
        auto source = open_regular_at(dir_fd, name);
        if (!source && source.error().code == ENOENT) return {};  // gone since the folder was read
        if (!source) return make_error("Copia di " + file.rel + " non riuscita: " + source.message());
        auto size = static_cast<std::uint64_t>(source->st.st_size);
        if (size > kSnapshotFileCap) {
            manifest.skipped.push_back(file.rel);
            return {};
        }
        total += size;
        if (total > kSnapshotTotalCap) {
            over = true;
            return make_error("");
        }
        int into = PELMORA_TRY(copies.current());
        // Flushed all at once below, before the manifest names them.
        auto copied = copy_open_file(*source, into, name, Flush::Later);
        if (!copied) return make_error("Copia di " + file.rel + " non riuscita: " + copied.message());
        manifest.files.push_back(file.rel);
        return {};
    };
    auto enter = [&](const char* name) { copies.enter(name); };
    if (!lies_within(work.fd.get(), exclude)) {
        auto walked = walk_fd(work.fd.get(), "", exclude, copy, enter, Sizes::NotNeeded);
        if (over) {
            (void)remove_tree(snapshot);
            return SnapshotSummary{.complete = false, .files = 0, .bytes = total};
        }
        PELMORA_TRY_VOID(walked);
    }
    PELMORA_TRY_VOID(make_dirs(snapshot));
    UniqueFd snapshot_fd(::open(snapshot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!snapshot_fd) return sys_error("open", errno);
    // The copies and their folders reach the disk before the manifest that makes them a snapshot.
    PELMORA_TRY_VOID(flush_file_system(snapshot_fd.get()));
    PELMORA_TRY_VOID(
        write_file_atomic(snapshot / kFolderFile, serialize_folder_identity(work.fd.get()), {.new_mode = 0600}));
    PELMORA_TRY_VOID(write_file_atomic(snapshot / "manifest.json", serialize_manifest(manifest), {.new_mode = 0600}));
    return SnapshotSummary{.complete = true, .files = manifest.files.size(), .bytes = total};
}

Result<RestoreSummary> restore_snapshot(const std::string& root, const fs::path& snapshot, RestoreMode mode,
                                        std::optional<FolderId> exclude,
                                        const std::optional<RestoreSummary>& confirmed) {
    // The work folder is opened once; everything below acts beneath that descriptor.
    WorkFolder work = PELMORA_TRY(open_work(root));
    Manifest manifest = PELMORA_TRY(read_manifest(snapshot));
    bool apply = mode == RestoreMode::Apply;
    RestoreSummary summary;
    // A work folder that is the data folder or lies inside it has nothing to restore.
    if (lies_within(work.fd.get(), exclude)) return summary;
    PELMORA_TRY_VOID(check_folder_identity(snapshot, work.fd.get()));

    Beneath base(UniqueFd(::fcntl(work.fd.get(), F_DUPFD_CLOEXEC, 0)));
    std::optional<Beneath> files;
    if (auto opened = Beneath::open(snapshot / "files")) files.emplace(std::move(opened).value());

    std::optional<FolderId> data_below = data_folder_below(work.path, exclude) ? exclude : std::nullopt;
    // The files the snapshot does not know are found meanwhile; a refused file still comes first.
    Result<void> walked_unknown;
    auto find_unknown = [&] {
        std::unordered_set<std::string_view> known;
        known.reserve(manifest.files.size() + manifest.skipped.size());
        known.insert(manifest.files.begin(), manifest.files.end());
        known.insert(manifest.skipped.begin(), manifest.skipped.end());
        auto unknown = [&](int, const char*, const WalkedFile& file) -> Result<void> {
            if (!file.bad_name && !known.contains(file.rel)) summary.deleted.push_back(file.rel);
            return {};
        };
        walked_unknown = walk_fd(work.fd.get(), "", exclude, unknown, nullptr, Sizes::NotNeeded);
    };
    std::vector<Checked> checked = check_in_parallel(base, files, manifest.files, data_below, find_unknown);
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        if (checked[i].refused) return std::move(*checked[i].refused);
        if (checked[i].place == Place::Differs) summary.restored.push_back(manifest.files[i]);
    }
    PELMORA_TRY_VOID(walked_unknown);
    std::stable_sort(summary.restored.begin(), summary.restored.end());
    std::stable_sort(summary.deleted.begin(), summary.deleted.end());
    if (!apply) return summary;
    // Nothing is changed unless it is what the person confirmed.
    if (confirmed && (confirmed->restored != summary.restored || confirmed->deleted != summary.deleted))
        return make_error(kRestoreChanged);

    Restorer restorer(base, files);
    if (!summary.restored.empty()) {
        for (const std::string& rel : summary.restored) PELMORA_TRY_VOID(restorer.stage(rel));
        std::vector<std::string> done;
        if (auto committed = restorer.commit(done); !committed) return stopped_restore(committed.error(), done, {});
    }

    // Only the files of the list are removed: one that appeared since is left alone.
    std::unordered_set<std::string_view> listed(summary.deleted.begin(), summary.deleted.end());
    std::vector<std::string> deleted;
    auto remove_listed = [&](int dir_fd, const char* name, const WalkedFile& file) -> Result<void> {
        if (file.bad_name || !listed.contains(file.rel)) return {};
        if (::unlinkat(dir_fd, name, 0) != 0) {
            return make_error("Eliminazione di " + file.rel + " non riuscita: " + os_error_text(errno));
        }
        deleted.push_back(file.rel);
        return {};
    };
    auto walked = walk_fd(work.fd.get(), "", exclude, remove_listed, nullptr, Sizes::NotNeeded);
    // One flush for the folders of the files put back and those of the files removed; also
    // when the removals stopped part-way, for what was done.
    if (!summary.restored.empty() || !deleted.empty()) {
        auto flushed = restorer.flush_devices(deleted.empty() ? -1 : work.fd.get());
        if (!flushed && walked) walked = std::move(flushed);
    }
    if (!walked) return stopped_restore(walked.error(), summary.restored, deleted);
    return summary;
}

Result<SnapshotSummary> snapshot_create(const std::string& root, const std::string& chat, const std::string& id) {
    SnapshotPlace place = PELMORA_TRY(snapshot_place(chat, id));
    return create_snapshot(root, place.folder, place.data_folder);
}

Result<RestoreSummary> snapshot_restore(const std::string& root, const std::string& chat, const std::string& id,
                                        RestoreMode mode, const std::optional<RestoreSummary>& confirmed) {
    SnapshotPlace place = PELMORA_TRY(snapshot_place(chat, id));
    // What a restore killed earlier left behind goes first.
    if (mode == RestoreMode::Apply && place.data_folder) (void)clean_left_temps(place.data_folder->path);
    return restore_snapshot(root, place.folder, mode, place.data_folder, confirmed);
}

Result<void> snapshot_delete(const std::string& chat, const std::string& id) {
    SnapshotPlace place = PELMORA_TRY(snapshot_place(chat, id));
    struct stat st;
    if (int err = stat_path(place.folder, st, Links::NoFollow); err != 0) {
        if (is_missing_error(err)) return {};
        return sys_error("stat", err);
    }
    return remove_tree(place.folder);
}

}  // namespace pelmora
