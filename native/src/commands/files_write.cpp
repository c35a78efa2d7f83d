/*
 * Carries out writes and deletes under a root, and byte writes into the data folder. Each call
 * resolves the canonical root and the path inside it before touching anything. Writes refuse the
 * root itself or a folder, create missing parent folders and go through write_file_atomic.
 * Data-folder files get private mode rules.
 */
#include <sys/stat.h>

#include "base/os_error.h"
#include "base/utf8.h"
#include "commands/data_dir.h"
#include "commands/file_ops.h"
#include "commands/files.h"
#include "commands/sandbox.h"
#include "commands/sandbox_entry.h"

namespace pelmora {

namespace {

Error is_a_folder(std::string_view path) { return make_error("«" + std::string(path) + "» è una cartella"); }

// A target that cannot be stat'ed counts as neither, so a new file passes.
bool is_root_or_folder(const fs::path& root, const fs::path& target) {
    if (target == root) return true;
    struct stat st;
    return stat_path(target, st, Links::Follow) == 0 && S_ISDIR(st.st_mode);
}

// The data folder is private: its files are created 0600, and the settings file and its
// backups are kept 0600 even when an older copy was wider.
AtomicWrite data_folder_write(const fs::path& data, const fs::path& target) {
    const std::string name = target.filename().native();
    // Example: "config.backup-1.json" directly in the data folder matches; the same name in a
    // subfolder, or "config.json.bak", does not.
    bool settings = target.parent_path() == data &&
                    (name == "config.json" || (name.starts_with("config.backup-") && name.ends_with(".json")));
    return {.new_mode = 0600, .rule = settings ? ModeRule::AlwaysNew : ModeRule::KeepOld};
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<void> write_file(const Root& root, std::string_view path, std::string_view content) {
    fs::path canonical_root = PELMORA_TRY(resolve_root(root));
    fs::path target = PELMORA_TRY(resolve_in_root(canonical_root.native(), path));
    if (is_root_or_folder(canonical_root, target)) return is_a_folder(path);
    PELMORA_TRY_VOID(make_dirs(target.parent_path()));
    // A missing or empty root is taken as the data folder here, so its mode rules apply.
    bool in_data_folder = !root || root->empty();
    return write_file_atomic(target, content, in_data_folder ? data_folder_write(canonical_root, target) : AtomicWrite{});
}

Result<void> delete_path(const Root& root, std::string_view path) {
    fs::path canonical_root = PELMORA_TRY(resolve_root(root));
    fs::path entry = PELMORA_TRY(resolve_entry_in_root(canonical_root.native(), path));
    if (entry == canonical_root) return make_error("Non è possibile eliminare la cartella principale");
    struct stat st;
    // Checked without following links, so a dangling link still counts as present; a missing entry
    // succeeds, so deleting twice is not an error.
    if (int err = stat_path(entry, st, Links::NoFollow); err != 0) {
        if (is_missing_error(err)) return {};
        return make_error(os_error_text(err));
    }
    return remove_tree(entry);
}

Result<std::string> percent_decode_path(std::string_view header) {
    std::string out;
    for (std::size_t i = 0; i < header.size(); ++i) {
        // A '%' is decoded only when two characters follow it; otherwise it is copied. Example:
        // "a%2Fb" gives "a/b", "50%" stays "50%", "%zz" is refused.
        if (header[i] == '%' && header.size() - i > 2) {
            int hi = hex_value(header[i + 1]), lo = hex_value(header[i + 2]);
            if (hi < 0 || lo < 0) return make_error("Percorso non valido");
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(header[i]);
        }
    }
    // Checked on the decoded bytes, since escapes can produce any byte.
    if (!is_valid_utf8(out)) return make_error("Percorso non valido");
    return out;
}

Result<void> write_data_bytes(const std::optional<std::string>& path_header, std::string_view bytes) {
    if (!path_header) return make_error("Percorso mancante");
    // The raw header must hold only tab and printable ASCII, the rule Args::header applies;
    // anything else counts as missing.
    for (unsigned char c : *path_header) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return make_error("Percorso mancante");
    }
    std::string rel = PELMORA_TRY(percent_decode_path(*path_header));
    fs::path data = PELMORA_TRY(canonicalize(PELMORA_TRY(data_dir_path())));
    fs::path target = PELMORA_TRY(resolve_in_root(data.native(), rel));
    if (is_root_or_folder(data, target)) return is_a_folder(rel);
    PELMORA_TRY_VOID(make_dirs(target.parent_path()));
    return write_file_atomic(target, bytes, data_folder_write(data, target));
}

Result<std::string> data_dir_text() {
    fs::path data = PELMORA_TRY(data_dir_path());
    // A data-folder path that is not UTF-8 comes back with replacement characters rather than
    // failing.
    return utf8_lossy(data.native());
}

}  // namespace pelmora
