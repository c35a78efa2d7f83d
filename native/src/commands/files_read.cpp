/*
 * Serves read requests on paths under a root. Each call resolves the canonical root and the path
 * inside it, stats the target following links, then lists, reads text or reads bytes. A missing
 * target gives an empty listing page, no text, or an error for bytes. A folder is refused by both
 * reads, and byte reads are capped at kByteReadCap.
 */
#include <sys/stat.h>

#include "base/os_error.h"
#include "commands/data_dir.h"
#include "commands/file_ops.h"
#include "commands/files.h"
#include "commands/sandbox.h"

namespace pelmora {

namespace {

Error is_a_folder(std::string_view path) { return make_error("«" + std::string(path) + "» è una cartella"); }

struct Target {
    fs::path root;
    fs::path path;
};

// Both the canonical root and the resolved path are kept, since listing needs the root beside the
// target.
Result<Target> resolve_target(const Root& root, std::string_view path) {
    fs::path canonical_root = PELMORA_TRY(resolve_root(root));
    fs::path target = PELMORA_TRY(resolve_in_root(canonical_root.native(), path));
    return Target{std::move(canonical_root), std::move(target)};
}

}  // namespace

Result<std::vector<FileEntry>> list_files(const Root& root, std::string_view path, bool recursive) {
    // Only the one page selected by an empty `after` is fetched; its `complete` flag is not looked
    // at.
    ListingPage page = PELMORA_TRY(list_files_page(root, path, recursive, {}));
    return std::move(page.entries);
}

Result<ListingPage> list_files_page(const Root& root, std::string_view path, bool recursive, std::string_view after) {
    Target t = PELMORA_TRY(resolve_target(root, path));
    ListingPage out;
    struct stat st;
    if (int err = stat_path(t.path, st, Links::Follow); err != 0) {
        if (is_missing_error(err)) return out;
        return make_error(os_error_text(err));
    }
    out.complete = PELMORA_TRY(list_dir_page(t.root, t.path, recursive, after, out.entries));
    return out;
}

Result<std::optional<std::string>> read_file(const Root& root, std::string_view path) {
    Target t = PELMORA_TRY(resolve_target(root, path));
    struct stat st;
    if (int err = stat_path(t.path, st, Links::Follow); err != 0) {
        if (is_missing_error(err)) return std::optional<std::string>{};
        return make_error(os_error_text(err));
    }
    if (S_ISDIR(st.st_mode)) return is_a_folder(path);
    std::string text = PELMORA_TRY(read_text_file(t.path));
    return std::optional<std::string>{std::move(text)};
}

Result<std::string> read_file_bytes(const Root& root, std::string_view path) {
    Target t = PELMORA_TRY(resolve_target(root, path));
    struct stat st;
    if (int err = stat_path(t.path, st, Links::Follow); err != 0) {
        if (is_missing_error(err)) return make_error("File non trovato: " + std::string(path));
        return make_error(os_error_text(err));
    }
    if (S_ISDIR(st.st_mode)) return is_a_folder(path);
    // Sizes are shown in whole MiB, truncated: 31,457,280 bytes shows as 30 MB.
    auto too_big = [&](std::uint64_t size) {
        return make_error("«" + std::string(path) + "» è troppo grande (" + std::to_string(size / (1024 * 1024)) +
                          " MB, massimo 20 MB)");
    };
    // The stat size is checked first, so an oversized file is refused without being read.
    if (static_cast<std::uint64_t>(st.st_size) > kByteReadCap) return too_big(st.st_size);
    OpenFile file = PELMORA_TRY(open_regular(t.path, Links::Follow));
    std::string bytes;
    // The stat check alone is not enough, since the file can grow before it is read; read_up_to
    // stops at the cap, and `whole` false means the cap was hit.
    bool whole = PELMORA_TRY(read_up_to(file.fd.get(), kByteReadCap, bytes));
    // The size shown is the larger of the bytes read and the open file's size.
    if (!whole) return too_big(std::max<std::uint64_t>(bytes.size(), file.st.st_size));
    return bytes;
}

}  // namespace pelmora
