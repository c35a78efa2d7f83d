#include "snapshot/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <unordered_set>

#include "base/dir_stream.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "files/beneath.h"
#include "files/data_dir.h"
#include "files/file_ops.h"
#include "files/listing.h"
#include "files/sandbox.h"
#include "snapshot/manifest.h"

namespace pelmora {

namespace {

constexpr std::size_t kManifestReadCap = 512 * 1024 * 1024;

Error sys_error(int err) { return make_error(os_error_text(err)); }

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

Result<void> walk_fd(int dir_fd, const std::string& prefix, const std::optional<FolderId>& exclude,
                     const FileVisitor& on_file, const FolderVisitor& on_folder) {
    DirStream dir = DirStream::of(dir_fd);
    if (!dir) return sys_error(dir.error());
    while (const dirent* e = dir.next()) {
        std::string_view name = e->d_name;
        if (e->d_type == DT_LNK) continue;
        struct stat st;
        if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since the folder was read
            return sys_error(errno);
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
            if (!child) return sys_error(errno);
            if (on_folder) on_folder(e->d_name);
            auto walked = walk_fd(child.get(), rel, exclude, on_file, on_folder);
            if (on_folder) on_folder(nullptr);
            PELMORA_TRY_VOID(walked);
        } else if (S_ISREG(st.st_mode)) {
            WalkedFile file{
                .rel = std::move(rel), .size = static_cast<std::uint64_t>(st.st_size), .bad_name = bad_name};
            PELMORA_TRY_VOID(on_file(dir_fd, e->d_name, file));
        }
    }
    if (dir.error() != 0) return sys_error(dir.error());
    return {};
}

Result<fs::path> canonical_work_folder(const std::string& root) {
    auto canonical = canonicalize(fs::path(root));
    if (!canonical) return make_error("Cartella non trovata: " + canonical.message());
    return std::move(canonical).value();
}

Result<UniqueFd> open_work_folder(const fs::path& work) {
    UniqueFd fd(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return make_error("Cartella non trovata: " + os_error_text(errno));
    return fd;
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
            if (!top_) return sys_error(errno);
        }
        int parent = top_.get();
        for (Level& level : levels_) {
            if (!level.fd) {
                if (::mkdirat(parent, level.name.c_str(), 0777) != 0 && errno != EEXIST) return sys_error(errno);
                level.fd.reset(::openat(parent, level.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!level.fd) return sys_error(errno);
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

// Whether two open files (either may have failed to open) hold the same content; a side
// that cannot be read counts as having none, so two unreadable sides are the same. The
// sizes given by fstat bound the reads, so a small file costs one read on each side.
bool same_content(const Result<OpenFile>& a, const Result<OpenFile>& b) {
    if (!a || !b) return !a && !b;
    if (a->st.st_size != b->st.st_size) return false;
    static thread_local std::string lbuf(256 * 1024, '\0'), rbuf(256 * 1024, '\0');
    auto left = static_cast<std::uint64_t>(a->st.st_size);
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, lbuf.size()));
        ssize_t n = read_block(a->fd.get(), lbuf, want);
        ssize_t m = read_block(b->fd.get(), rbuf, want);
        if (n < 0 || m < 0 || n != m) return false;
        if (n == 0) return true;  // both ended early
        if (std::memcmp(lbuf.data(), rbuf.data(), static_cast<std::size_t>(n)) != 0) return false;
        left -= static_cast<std::uint64_t>(n);
    }
    return true;
}

Result<OpenFile> open_copy(const std::optional<Beneath>& files, const std::vector<std::string>& parts) {
    if (!files) return sys_error(ENOENT);
    Opened opened = files->open(parts, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (opened.reach != Reach::Found) return sys_error(opened.error != 0 ? opened.error : ENOENT);
    OpenFile file{std::move(opened.fd), {}};
    if (::fstat(file.fd.get(), &file.st) != 0) return sys_error(errno);
    if (!S_ISREG(file.st.st_mode)) return make_error(kNotRegularFile);
    return file;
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
    Result<OpenFile> current = sys_error(ENOENT);
    if (data) {
        std::size_t link_at = 0;
        Entry entry = work.entry_no_links(parts, Folders::Existing, link_at);
        if (entry.reach == Reach::Found && in_data_folder(entry, data)) return {std::nullopt, Place::LeftOut};
        if (entry.reach == Reach::Found && link_at < parts.size()) return {std::nullopt, Place::Differs};
        if (entry.reach == Reach::Found) current = open_regular_at(entry.folder(), entry.name);
    } else {
        Opened opened = work.open_no_links(parts, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (opened.reach == Reach::Outside) return {std::nullopt, Place::Differs};
        if (opened.reach == Reach::Found) {
            OpenFile file{std::move(opened.fd), {}};
            if (::fstat(file.fd.get(), &file.st) == 0 && S_ISREG(file.st.st_mode)) current = std::move(file);
        }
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

// Resolves and compares every listed file on a few threads: the files are independent,
// and the caller then acts on the answers in manifest order, so the outcome is the same
// as one file after another.
std::vector<Checked> check_in_parallel(const Beneath& work, const std::optional<Beneath>& files,
                                       const std::vector<std::string>& rels, const std::optional<FolderId>& data) {
    std::vector<Checked> out(rels.size());
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < rels.size();) out[i] = check_file(work, files, rels[i], data);
    };
    unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    if (rels.size() < 64) count = 1;
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < count; ++t) threads.emplace_back(worker);
    worker();
    for (auto& t : threads) t.join();
    return out;
}

// Puts the snapshot's copy of `rel` back. Names are taken as the walk gave them; a link
// found on the way, in place of a folder or of the file, is removed and the folder or
// the file made again, so nothing is ever written through a link.
Result<void> restore_file(const Beneath& work, const std::optional<Beneath>& files, const std::string& rel) {
    std::vector<std::string> parts;
    if (!split_walked_path(rel, parts)) return outside_error(rel);
    auto failed = [&](const std::string& why) { return make_error("Ripristino di " + rel + " non riuscito: " + why); };
    for (std::size_t attempt = 0; attempt <= parts.size() + 4; ++attempt) {
        std::size_t link_at = 0;
        Entry entry = work.entry_no_links(parts, Folders::Create, link_at);
        if (entry.reach != Reach::Found && entry.reach != Reach::Missing) {
            return lookup_error(entry.reach, entry.error, rel);
        }
        if (entry.reach == Reach::Found && link_at < parts.size()) {
            if (::unlinkat(entry.folder(), entry.name.c_str(), 0) != 0 && errno != ENOENT)
                return failed(os_error_text(errno));
            continue;  // look again: the folder or the file is made anew
        }
        Result<OpenFile> copy = open_copy(files, parts);
        if (!copy) return failed(copy.message());
        auto copied = copy_open_file(*copy, entry.folder(), entry.name);
        if (copied) return {};
        if (copied.message() != os_error_text(ELOOP)) return failed(copied.message());
        // A link was put there since the look: it goes too.
    }
    return failed(os_error_text(ELOOP));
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
    if (!fd) return sys_error(errno);
    if (lies_within(fd.get(), exclude)) return {};
    auto collect = [&](int, const char*, const WalkedFile& file) -> Result<void> {
        out.push_back(file);
        return {};
    };
    return walk_fd(fd.get(), display_relative(root, folder), exclude, collect, nullptr);
}

Result<SnapshotSummary> create_snapshot(const std::string& root, const fs::path& snapshot,
                                        std::optional<FolderId> exclude) {
    fs::path work = PELMORA_TRY(canonical_work_folder(root));
    UniqueFd work_fd = PELMORA_TRY(open_work_folder(work));

    // Files are copied as the walk meets them, each opened in the folder the walk holds
    // open, so a folder swapped for a link meanwhile is never entered.
    Manifest manifest;
    std::uint64_t total = 0;
    bool over = false;
    CopyFolders copies(snapshot / "files");
    auto copy = [&](int dir_fd, const char* name, const WalkedFile& file) -> Result<void> {
        if (file.bad_name || file.size > kSnapshotFileCap) {
            manifest.skipped.push_back(file.rel);
            return {};
        }
        total += file.size;
        if (total > kSnapshotTotalCap) {
            over = true;
            return make_error("");
        }
        int into = PELMORA_TRY(copies.current());
        auto source = open_regular_at(dir_fd, name);
        auto copied = source ? copy_open_file(*source, into, name) : Result<void>(source.error());
        if (!copied) return make_error("Copia di " + file.rel + " non riuscita: " + copied.message());
        manifest.files.push_back(file.rel);
        return {};
    };
    auto enter = [&](const char* name) { copies.enter(name); };
    if (!lies_within(work_fd.get(), exclude)) {
        auto walked = walk_fd(work_fd.get(), "", exclude, copy, enter);
        if (over) {
            (void)remove_tree(snapshot);
            return SnapshotSummary{.complete = false, .files = 0, .bytes = total};
        }
        PELMORA_TRY_VOID(walked);
    }
    PELMORA_TRY_VOID(make_dirs(snapshot));
    PELMORA_TRY_VOID(write_file_atomic(snapshot / "manifest.json", serialize_manifest(manifest), {.new_mode = 0600}));
    return SnapshotSummary{.complete = true, .files = manifest.files.size(), .bytes = total};
}

Result<RestoreSummary> restore_snapshot(const std::string& root, const fs::path& snapshot, RestoreMode mode,
                                        std::optional<FolderId> exclude) {
    fs::path work = PELMORA_TRY(canonical_work_folder(root));
    UniqueFd work_fd = PELMORA_TRY(open_work_folder(work));
    Manifest manifest = PELMORA_TRY(read_manifest(snapshot));
    bool apply = mode == RestoreMode::Apply;
    RestoreSummary summary;
    // A work folder that is the data folder or lies inside it has nothing to restore.
    if (lies_within(work_fd.get(), exclude)) return summary;

    Beneath base(UniqueFd(::fcntl(work_fd.get(), F_DUPFD_CLOEXEC, 0)));
    std::optional<Beneath> files;
    if (auto opened = Beneath::open(snapshot / "files")) files.emplace(std::move(opened).value());

    std::optional<FolderId> data_below = data_folder_below(work, exclude) ? exclude : std::nullopt;
    std::vector<Checked> checked = check_in_parallel(base, files, manifest.files, data_below);
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const std::string& rel = manifest.files[i];
        if (checked[i].refused) return std::move(*checked[i].refused);
        if (checked[i].place != Place::Differs) continue;
        summary.restored.push_back(rel);
        if (apply) PELMORA_TRY_VOID(restore_file(base, files, rel));
    }

    std::unordered_set<std::string_view> known(manifest.files.begin(), manifest.files.end());
    known.insert(manifest.skipped.begin(), manifest.skipped.end());
    auto remove_unknown = [&](int dir_fd, const char* name, const WalkedFile& file) -> Result<void> {
        if (file.bad_name || known.contains(file.rel)) return {};
        summary.deleted.push_back(file.rel);
        if (apply && ::unlinkat(dir_fd, name, 0) != 0) {
            return make_error("Eliminazione di " + file.rel + " non riuscita: " + os_error_text(errno));
        }
        return {};
    };
    PELMORA_TRY_VOID(walk_fd(work_fd.get(), "", exclude, remove_unknown, nullptr));
    std::stable_sort(summary.restored.begin(), summary.restored.end());
    std::stable_sort(summary.deleted.begin(), summary.deleted.end());
    return summary;
}

Result<SnapshotSummary> snapshot_create(const std::string& root, const std::string& chat, const std::string& id) {
    SnapshotPlace place = PELMORA_TRY(snapshot_place(chat, id));
    return create_snapshot(root, place.folder, place.data_folder);
}

Result<RestoreSummary> snapshot_restore(const std::string& root, const std::string& chat, const std::string& id,
                                        RestoreMode mode) {
    SnapshotPlace place = PELMORA_TRY(snapshot_place(chat, id));
    return restore_snapshot(root, place.folder, mode, place.data_folder);
}

Result<void> snapshot_delete(const std::string& chat, const std::string& id) {
    SnapshotPlace place = PELMORA_TRY(snapshot_place(chat, id));
    struct stat st;
    if (int err = stat_path(place.folder, st, Links::NoFollow); err != 0) {
        if (is_missing_error(err)) return {};
        return sys_error(err);
    }
    return remove_tree(place.folder);
}

}  // namespace pelmora
