#include "snapshot/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <unordered_set>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "commands/data_dir.h"
#include "commands/file_ops.h"
#include "commands/listing.h"
#include "commands/sandbox.h"
#include "snapshot/manifest.h"

namespace pelmora {

namespace {

constexpr std::size_t kManifestReadCap = 512 * 1024 * 1024;

Error sys_error(int err) { return make_error(os_error_text(err)); }

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

Result<void> walk_fd(int dir_fd, const std::string& prefix, const std::optional<FolderId>& exclude,
                     std::vector<WalkedFile>& out) {
    int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return sys_error(errno);
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dup));
    if (!dir) {
        int err = errno;
        ::close(dup);
        return sys_error(err);
    }
    while (true) {
        errno = 0;
        dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) return sys_error(errno);
            return {};
        }
        std::string_view name = e->d_name;
        if (name == "." || name == ".." || e->d_type == DT_LNK) continue;
        struct stat st;
        if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since the folder was read
            return sys_error(errno);
        }
        bool bad_name = !is_valid_utf8(name);
        std::string shown = bad_name ? utf8_lossy(name) : std::string(name);
        std::string rel = prefix.empty() ? shown : prefix + "/" + shown;
        if (S_ISDIR(st.st_mode)) {
            if (is_ignored_dir(name)) continue;
            if (exclude && st.st_dev == exclude->dev && st.st_ino == exclude->ino) continue;
            if (bad_name) {
                out.push_back({.rel = std::move(rel), .size = 0, .bad_name = true});
                continue;
            }
            UniqueFd child(::openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) return sys_error(errno);
            PELMORA_TRY_VOID(walk_fd(child.get(), rel, exclude, out));
        } else if (S_ISREG(st.st_mode)) {
            out.push_back({.rel = std::move(rel), .size = static_cast<std::uint64_t>(st.st_size), .bad_name = bad_name});
        }
    }
}

Result<fs::path> canonical_work_folder(const std::string& root) {
    auto canonical = canonicalize(fs::path(root));
    if (!canonical) return make_error("Cartella non trovata: " + canonical.message());
    return std::move(canonical).value();
}

// Reads up to `buf.size()` bytes; fewer only at the end. -1 on a read error.
ssize_t read_block(int fd, std::string& buf) {
    std::size_t have = 0;
    while (have < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(have);
}

// Whether the work-folder file and the snapshot's copy hold the same content; a side
// that cannot be read counts as having none, so two unreadable sides are the same.
bool same_content(const fs::path& current, const fs::path& copy) {
    auto a = open_regular(current, Links::Follow);
    auto b = open_regular(copy, Links::NoFollow);
    if (!a || !b) return !a && !b;
    if (a->st.st_size != b->st.st_size) return false;
    static thread_local std::string lbuf(256 * 1024, '\0'), rbuf(256 * 1024, '\0');
    while (true) {
        ssize_t n = read_block(a->fd.get(), lbuf);
        ssize_t m = read_block(b->fd.get(), rbuf);
        if (n < 0 || m < 0 || n != m) return false;
        if (n == 0) return true;
        if (std::memcmp(lbuf.data(), rbuf.data(), static_cast<std::size_t>(n)) != 0) return false;
    }
}

struct Checked {
    Result<fs::path> current = fs::path();
    bool same = false;
};

// Resolves every listed path in the work folder and compares it with the snapshot's
// copy, on a few threads: the files are independent, and the caller then acts on the
// answers in manifest order, so the outcome is the same as one file after another.
std::vector<Checked> check_in_parallel(const fs::path& work, const fs::path& files,
                                       const std::vector<std::string>& rels) {
    std::vector<Checked> out(rels.size());
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < rels.size();) {
            out[i].current = resolve_in_root(work.native(), rels[i]);
            if (out[i].current) out[i].same = same_content(*out[i].current, files / rels[i]);
        }
    };
    unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    if (rels.size() < 64) count = 1;
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < count; ++t) threads.emplace_back(worker);
    worker();
    for (auto& t : threads) t.join();
    return out;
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
    if (stat_path(data, st, Links::Follow) == 0) place.data_folder = FolderId{st.st_dev, st.st_ino};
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
    return walk_fd(fd.get(), display_relative(root, folder), exclude, out);
}

Result<SnapshotSummary> create_snapshot(const std::string& root, const fs::path& snapshot,
                                        std::optional<FolderId> exclude) {
    fs::path work = PELMORA_TRY(canonical_work_folder(root));
    std::vector<WalkedFile> walked;
    PELMORA_TRY_VOID(walk_snapshot_files(work, work, exclude, walked));

    Manifest manifest;
    std::uint64_t total = 0;
    fs::path files = snapshot / "files";
    fs::path made;  // the last folder created, so that siblings skip the check
    for (const WalkedFile& file : walked) {
        if (file.bad_name || file.size > kSnapshotFileCap) {
            manifest.skipped.push_back(file.rel);
            continue;
        }
        total += file.size;
        if (total > kSnapshotTotalCap) {
            (void)remove_tree(snapshot);
            return SnapshotSummary{.complete = false, .files = 0, .bytes = total};
        }
        fs::path to = files / file.rel;
        if (to.parent_path() != made) {
            PELMORA_TRY_VOID(make_dirs(to.parent_path()));
            made = to.parent_path();
        }
        if (auto copied = copy_regular_file(work / file.rel, to); !copied) {
            return make_error("Copia di " + file.rel + " non riuscita: " + copied.message());
        }
        manifest.files.push_back(file.rel);
    }
    PELMORA_TRY_VOID(make_dirs(snapshot));
    PELMORA_TRY_VOID(write_file_atomic(snapshot / "manifest.json", serialize_manifest(manifest), {.new_mode = 0600}));
    return SnapshotSummary{.complete = true, .files = manifest.files.size(), .bytes = total};
}

Result<RestoreSummary> restore_snapshot(const std::string& root, const fs::path& snapshot, RestoreMode mode,
                                        std::optional<FolderId> exclude) {
    fs::path work = PELMORA_TRY(canonical_work_folder(root));
    Manifest manifest = PELMORA_TRY(read_manifest(snapshot));
    bool apply = mode == RestoreMode::Apply;
    RestoreSummary summary;

    fs::path files = snapshot / "files";
    std::vector<Checked> checked = check_in_parallel(work, files, manifest.files);
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const std::string& rel = manifest.files[i];
        if (!checked[i].current) return checked[i].current.take_error();
        if (checked[i].same) continue;
        summary.restored.push_back(rel);
        if (!apply) continue;
        const fs::path& current = *checked[i].current;
        PELMORA_TRY_VOID(make_dirs(current.parent_path()));
        if (auto copied = copy_regular_file(files / rel, current); !copied) {
            return make_error("Ripristino di " + rel + " non riuscito: " + copied.message());
        }
    }

    std::vector<WalkedFile> walked;
    PELMORA_TRY_VOID(walk_snapshot_files(work, work, exclude, walked));
    std::unordered_set<std::string_view> known(manifest.files.begin(), manifest.files.end());
    known.insert(manifest.skipped.begin(), manifest.skipped.end());
    for (const WalkedFile& file : walked) {
        if (file.bad_name || known.contains(file.rel)) continue;
        summary.deleted.push_back(file.rel);
        if (!apply) continue;
        fs::path target = PELMORA_TRY(resolve_in_root(work.native(), file.rel));
        if (::unlink(target.c_str()) != 0) {
            return make_error("Eliminazione di " + file.rel + " non riuscita: " + os_error_text(errno));
        }
    }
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
