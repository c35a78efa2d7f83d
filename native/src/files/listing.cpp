#include "files/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "base/dir_stream.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "files/file_ops.h"
#include "files/sandbox.h"

namespace pelmora {

namespace {

struct RawEntry {
    std::string name;
    unsigned char type;
};

// The names in the open folder `dir_fd`, sorted by their bytes; the descriptor stays
// open for the *at calls of the caller.
Result<std::vector<RawEntry>> read_sorted_entries(int dir_fd) {
    DirStream dir = DirStream::of(dir_fd);
    if (!dir) return sys_error("fdopendir", dir.error());
    std::vector<RawEntry> entries;
    while (const dirent* e = dir.next()) entries.push_back({e->d_name, e->d_type});
    if (dir.error() != 0) return sys_error("readdir", dir.error());
    std::stable_sort(entries.begin(), entries.end(),
                     [](const RawEntry& a, const RawEntry& b) { return a.name < b.name; });
    return entries;
}

// Appends the entries of the open folder in pre-order, at this level only those whose
// names sort after `after`. False when the cap left an entry out.
Result<bool> list_level(int dir_fd, const std::string& prefix, bool recursive, std::string_view after,
                        std::vector<FileEntry>& out, ListingSizes sizes) {
    std::vector<RawEntry> entries = PELMORA_TRY(read_sorted_entries(dir_fd));
    auto first = std::upper_bound(entries.begin(), entries.end(), after,
                                  [](std::string_view a, const RawEntry& e) { return a < e.name; });
    for (const RawEntry& raw : std::span(first, entries.end())) {
        // A write's temporary file is not part of the folder; a name that is not UTF-8
        // cannot be named back by the page, so it is not offered (a look-alike spelling
        // would lead the page to another file).
        if (is_temp_name(raw.name) || !is_valid_utf8(raw.name)) continue;
        if (out.size() >= kListingCap) return false;
        bool is_dir = raw.type == DT_DIR;
        std::uint64_t size = 0;
        bool known = sizes == ListingSizes::Skip && (raw.type == DT_REG || raw.type == DT_LNK);
        if (!is_dir && !known) {
            struct stat st;
            if (::fstatat(dir_fd, raw.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            is_dir = S_ISDIR(st.st_mode);
            // A link's own size is the length of its text, which says nothing about a file.
            if (S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
        }
        const std::string& name = raw.name;
        std::string path = prefix.empty() ? name : prefix + "/" + name;
        out.push_back({.name = name, .path = path, .is_dir = is_dir, .size = size});
        if (recursive && is_dir && !is_ignored_dir(raw.name)) {
            UniqueFd child(::openat(dir_fd, raw.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) continue;
            auto complete = list_level(child.get(), path, recursive, {}, out, sizes);
            if (complete.ok() && !*complete) return false;
        }
    }
    return true;
}

// Whether a listed entry is a folder, from the type the folder gives or else its stat;
// nullopt when it is gone.
std::optional<bool> is_folder(int dir_fd, const RawEntry& raw) {
    if (raw.type == DT_DIR) return true;
    if (raw.type == DT_REG || raw.type == DT_LNK) return false;
    struct stat st;
    if (::fstatat(dir_fd, raw.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return S_ISDIR(st.st_mode);
}

struct PathPage {
    std::vector<std::string>& out;
    std::size_t bytes = 0;
};

Result<bool> list_paths_level(int dir_fd, const std::string& prefix, bool recursive, std::span<const std::string> after,
                              PathPage& page);

// The paths below the sub-folder `raw` of the open folder, from after `after`; true also
// when it cannot be read (its contents are missing, as in a listing).
bool list_paths_below(int dir_fd, const RawEntry& raw, const std::string& path, bool recursive,
                      std::span<const std::string> after, PathPage& page) {
    UniqueFd child(::openat(dir_fd, raw.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) return true;
    auto complete = list_paths_level(child.get(), path, recursive, after, page);
    return !complete.ok() || *complete;
}

Result<bool> list_paths_level(int dir_fd, const std::string& prefix, bool recursive, std::span<const std::string> after,
                              PathPage& page) {
    std::vector<RawEntry> entries = PELMORA_TRY(read_sorted_entries(dir_fd));
    auto first = entries.begin();
    if (!after.empty()) {
        first = std::lower_bound(entries.begin(), entries.end(), after.front(),
                                 [](const RawEntry& e, const std::string& name) { return e.name < name; });
        // The path the last page ended with lies in this entry, or is this entry, already answered.
        if (first != entries.end() && first->name == after.front()) {
            const RawEntry& raw = *first++;
            std::string path = prefix.empty() ? raw.name : prefix + "/" + raw.name;
            if (after.size() > 1 && recursive && !is_temp_name(raw.name) && is_valid_utf8(raw.name) &&
                !is_ignored_dir(raw.name) && is_folder(dir_fd, raw).value_or(false)) {
                if (!list_paths_below(dir_fd, raw, path, recursive, after.subspan(1), page)) return false;
            }
        }
    }
    for (const RawEntry& raw : std::span(first, entries.end())) {
        if (is_temp_name(raw.name) || !is_valid_utf8(raw.name)) continue;
        std::optional<bool> folder = is_folder(dir_fd, raw);
        if (!folder) continue;
        std::string path = prefix.empty() ? raw.name : prefix + "/" + raw.name;
        if (*folder) {
            if (!recursive || is_ignored_dir(raw.name)) continue;
            if (!list_paths_below(dir_fd, raw, path, recursive, {}, page)) return false;
            continue;
        }
        if (!page.out.empty() && (page.out.size() >= kPathPageCap || page.bytes + path.size() > kPathPageBytes))
            return false;
        page.bytes += path.size();
        page.out.push_back(std::move(path));
    }
    return true;
}

Error text_too_big(std::uint64_t size) {
    return make_error("File troppo grande (" + std::to_string(size / 1024) + " KB, massimo " +
                      std::to_string(kTextReadCap / 1024) + " KB)");
}

}  // namespace

bool is_ignored_dir(std::string_view name) {
    return std::find(kIgnoredDirs.begin(), kIgnoredDirs.end(), name) != kIgnoredDirs.end();
}

Result<void> list_dir_recursive(const fs::path& root, const fs::path& dir, bool recursive, std::vector<FileEntry>& out,
                                ListingSizes sizes) {
    if (dir.native().find('\0') != std::string::npos) return sys_error("open", EINVAL);
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return sys_error("open", errno);
    PELMORA_TRY_VOID(list_level(fd.get(), display_relative(root, dir), recursive, {}, out, sizes));
    return {};
}

Result<bool> list_dir_page(const fs::path& root, const fs::path& dir, bool recursive, std::string_view after,
                           std::vector<FileEntry>& out) {
    if (dir.native().find('\0') != std::string::npos) return sys_error("open", EINVAL);
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return sys_error("open", errno);
    return list_level(fd.get(), display_relative(root, dir), recursive, after, out, ListingSizes::Stat);
}

Result<void> list_dir_fd(int dir_fd, const std::string& prefix, bool recursive, std::vector<FileEntry>& out) {
    PELMORA_TRY_VOID(list_level(dir_fd, prefix, recursive, {}, out, ListingSizes::Stat));
    return {};
}

Result<bool> list_page_fd(int dir_fd, const std::string& prefix, bool recursive, std::string_view after,
                          std::vector<FileEntry>& out, ListingSizes sizes) {
    return list_level(dir_fd, prefix, recursive, after, out, sizes);
}

Result<bool> list_paths_fd(int dir_fd, const std::string& prefix, bool recursive, std::span<const std::string> after,
                           std::vector<std::string>& out) {
    PathPage page{out};
    return list_paths_level(dir_fd, prefix, recursive, after, page);
}

Result<std::string> read_text_file(const fs::path& path) {
    struct stat st;
    if (int err = stat_path(path, st, Links::Follow); err != 0) return sys_error("stat", err);
    if (static_cast<std::uint64_t>(st.st_size) > kTextReadCap) return text_too_big(st.st_size);
    OpenFile file = PELMORA_TRY(open_regular(path, Links::Follow));
    return read_text_open(file.fd.get(), file.st);
}

Result<std::string> read_text_open(int fd, const struct stat& st) {
    if (static_cast<std::uint64_t>(st.st_size) > kTextReadCap) return text_too_big(st.st_size);
    std::string text;
    bool whole = PELMORA_TRY(read_up_to(fd, kTextReadCap, text, static_cast<std::uint64_t>(st.st_size)));
    if (!whole) return text_too_big(text.size());
    if (!is_valid_utf8(text)) return make_error("Il file non è testo (UTF-8)");
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    return text;
}

}  // namespace pelmora
