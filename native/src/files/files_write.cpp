#include <fcntl.h>
#include <sys/stat.h>

#include "base/os_error.h"
#include "base/utf8.h"
#include "base/write_all.h"
#include "files/data_dir.h"
#include "files/file_ops.h"
#include "files/files.h"
#include "files/record_swap.h"
#include "files/sandbox.h"

namespace pelmora {

namespace {

Error is_a_folder(std::string_view path) { return make_error("«" + std::string(path) + "» è una cartella"); }

// The data folder is private: its files are created 0600, and the settings file and its
// backups are kept 0600 even when an older copy was wider.
AtomicWrite data_folder_write(bool in_data_root, const std::string& name) {
    bool settings =
        in_data_root && (name == "config.json" || (name.starts_with("config.backup-") && name.ends_with(".json")));
    return {.new_mode = 0600, .rule = settings ? ModeRule::AlwaysNew : ModeRule::KeepOld};
}

// The temporary form is the program's own: a file of that name is never made or removed on
// request, so that no person's file is ever taken for one.
Result<std::vector<std::string>> own_parts(std::string_view path) {
    std::vector<std::string> parts = PELMORA_TRY(path_parts(path));
    for (const std::string& part : parts) {
        if (is_temp_name(part)) return make_error("«" + part + "» è un nome riservato ai file temporanei di Pelmora");
    }
    return parts;
}

bool same_folder(int a, int b) {
    struct stat sa, sb;
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Where a write of the file `path` names beneath `base` goes: its folder (made on the way)
// and name, and the mode rule of the data folder when it is one.
struct Target {
    Entry entry;
    AtomicWrite how;
};

Result<Target> write_target(const Beneath& base, std::string_view path, std::string_view shown, bool data_folder) {
    std::vector<std::string> parts = PELMORA_TRY(own_parts(path));
    if (parts.empty()) return is_a_folder(shown);
    Entry entry = base.entry(parts, LastLink::Follow, Folders::Create);
    if (entry.reach != Reach::Found && entry.reach != Reach::Missing)
        return lookup_error(entry.reach, entry.error, path);
    if (entry.is_base()) return is_a_folder(shown);
    struct stat st;
    if (::fstatat(entry.folder(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        return is_a_folder(shown);
    }
    AtomicWrite how;
    if (data_folder) how = data_folder_write(same_folder(entry.folder(), base.fd()), entry.name);
    return Target{std::move(entry), how};
}

// With an `expected` version, takes the folder's lock into `lock` and answers whether the
// file still holds that version; without one, true.
Result<bool> still_expected(int folder, const std::string& name, const std::optional<std::string>& expected,
                            std::optional<FolderLock>& lock) {
    if (!expected) return true;
    lock = PELMORA_TRY(FolderLock::take(folder));
    return PELMORA_TRY(record_version_at(folder, name)) == *expected;
}

// Writes `bytes` over the file `path` names beneath `base`: its folders are made on the
// way, and the temporary file and the rename live in the folder that was opened. With an
// `expected` version the write happens, under the folder's lock, only while the file still
// holds that version; the answer says whether it was written.
Result<bool> write_beneath(const Beneath& base, std::string_view path, std::string_view shown, std::string_view bytes,
                           bool data_folder, const std::optional<std::string>& expected = std::nullopt,
                           std::string* identity = nullptr) {
    Target target = PELMORA_TRY(write_target(base, path, shown, data_folder));
    std::optional<FolderLock> lock;
    if (!PELMORA_TRY(still_expected(target.entry.folder(), target.entry.name, expected, lock))) return false;
    PELMORA_TRY_VOID(write_file_atomic_at(target.entry.folder(), target.entry.name, bytes, target.how, identity));
    return true;
}

Result<std::string> data_path(const std::optional<std::string>& path_header) {
    if (!path_header) return make_error("Percorso mancante");
    for (unsigned char c : *path_header) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return make_error("Percorso mancante");
    }
    return percent_decode_path(*path_header);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<bool> write_file(const Root& root, std::string_view path, std::string_view content,
                        const std::optional<std::string>& expected) {
    Beneath base = PELMORA_TRY(open_root(root));
    return write_beneath(base, path, path, content, !root || root->empty(), expected);
}

Result<void> delete_path(const Root& root, std::string_view path) {
    Beneath base = PELMORA_TRY(open_root(root));
    std::vector<std::string> parts = PELMORA_TRY(own_parts(path));
    if (parts.empty()) return make_error("Non è possibile eliminare la cartella principale");
    // A path whose links lead out is refused as a whole, as every other command does;
    // what is removed is then the entry itself, a link as a link.
    Entry followed = base.entry(parts, LastLink::Follow);
    if (followed.reach == Reach::Outside) return outside_error(path);
    Entry entry = base.entry(parts, LastLink::Keep);
    if (entry.reach == Reach::Missing) return {};
    if (entry.reach != Reach::Found) return lookup_error(entry.reach, entry.error, path);
    if (entry.is_base()) return make_error("Non è possibile eliminare la cartella principale");
    return remove_tree_at(entry.folder(), entry.name);
}

Result<std::string> percent_decode_path(std::string_view header) {
    std::string out;
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] == '%' && header.size() - i > 2) {
            int hi = hex_value(header[i + 1]), lo = hex_value(header[i + 2]);
            if (hi < 0 || lo < 0) return make_error("Percorso non valido");
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(header[i]);
        }
    }
    if (!is_valid_utf8(out)) return make_error("Percorso non valido");
    return out;
}

Result<bool> write_data_bytes(const std::optional<std::string>& path_header, std::string_view bytes,
                              const std::optional<std::string>& expected, std::string* identity) {
    std::string rel = PELMORA_TRY(data_path(path_header));
    fs::path data = PELMORA_TRY(data_dir_path());
    Beneath base = PELMORA_TRY(Beneath::open(data));
    return write_beneath(base, rel, rel, bytes, true, expected, identity);
}

Result<PieceWrite> PieceWrite::begin(const std::optional<std::string>& path_header) {
    std::string rel = PELMORA_TRY(data_path(path_header));
    fs::path data = PELMORA_TRY(data_dir_path());
    Beneath base = PELMORA_TRY(Beneath::open(data));
    Target target = PELMORA_TRY(write_target(base, rel, rel, true));
    PieceWrite write;
    write.folder_.reset(::fcntl(target.entry.folder(), F_DUPFD_CLOEXEC, 0));
    if (!write.folder_) return sys_error("fcntl", errno);
    write.name_ = std::move(target.entry.name);
    write.file_ = PELMORA_TRY(begin_replacement(write.folder_.get(), write.name_, target.how));
    return write;
}

PieceWrite::PieceWrite(PieceWrite&& other) noexcept
    : folder_(std::move(other.folder_)), name_(std::move(other.name_)), file_(std::move(other.file_)) {
    other.file_.name.clear();
}

PieceWrite::~PieceWrite() {
    if (file_.fd || !file_.name.empty()) discard_new_file(folder_.get(), file_);
}

Result<void> PieceWrite::append(std::string_view bytes) {
    if (!file_.fd) return make_error("Scrittura già conclusa");
    if (auto written = write_all(file_.fd.get(), bytes); !written) {
        discard_new_file(folder_.get(), file_);
        return written.error();
    }
    return {};
}

Result<bool> PieceWrite::finish(const std::optional<std::string>& expected, std::string* identity) {
    if (!file_.fd) return make_error("Scrittura già conclusa");
    std::optional<FolderLock> lock;
    auto current = still_expected(folder_.get(), name_, expected, lock);
    if (!current || !*current) {
        discard_new_file(folder_.get(), file_);
        if (!current) return current.take_error();
        return false;
    }
    PELMORA_TRY_VOID(finish_replacement(folder_.get(), file_, name_, identity));
    return true;
}

Result<std::string> data_dir_text() {
    fs::path data = PELMORA_TRY(data_dir_path());
    return utf8_lossy(data.native());
}

}  // namespace pelmora
