// The ordered, capped folder listing and the bounded text read that the file commands,
// the search, AGENTS.md lookup and snapshots share.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "files/read_bounds.h"

namespace pelmora {

struct FileEntry {
    std::string name;
    std::string path;  // relative to the command's root, "/"-separated
    bool is_dir = false;
    std::uint64_t size = 0;
};

// Folders that a listing shows but never enters (compared case-sensitively).
inline constexpr std::array<std::string_view, 7> kIgnoredDirs{".git",        "node_modules", "target", ".venv",
                                                              "__pycache__", "dist",         "build"};
bool is_ignored_dir(std::string_view name);

inline constexpr std::size_t kListingCap = 5000;

// Whether a listing learns each file's size (one fstatat per entry) or leaves it 0 for
// entries the folder itself says are files or links: a search checks the size of what it
// opens anyway.
enum class ListingSizes { Stat, Skip };
// The largest file read whole as text (declared in web/backend/bridgeSurface.json).
inline constexpr std::uint64_t kTextReadCap = PELMORA_TEXT_READ_BOUND;

// Appends the entries of `dir` (below the canonical `root`) to `out` in pre-order, every
// level sorted by the bytes of the names, links listed (size 0) but never followed,
// ignored folders listed but not entered, at most kListingCap entries in `out`. Names
// that are not UTF-8 and the writes' temporary files are left out. Fails only when
// `dir` itself cannot be read; unreadable sub-folders are left out.
Result<void> list_dir_recursive(const std::filesystem::path& root, const std::filesystem::path& dir, bool recursive,
                                std::vector<FileEntry>& out, ListingSizes sizes = ListingSizes::Stat);

// The same for the open folder `dir_fd`, whose path below the root is `prefix` ("" for
// the root itself).
Result<void> list_dir_fd(int dir_fd, const std::string& prefix, bool recursive, std::vector<FileEntry>& out);

// One page of a listing: of the listed folder's own entries only those whose names sort
// after `after` (and, when recursive, their contents); "" starts at the first. Answers
// whether the listing is complete, false when the cap left entries out: a listing of one
// level goes on with the page after the name of its last entry.
Result<bool> list_dir_page(const std::filesystem::path& root, const std::filesystem::path& dir, bool recursive,
                           std::string_view after, std::vector<FileEntry>& out);
Result<bool> list_page_fd(int dir_fd, const std::string& prefix, bool recursive, std::string_view after,
                          std::vector<FileEntry>& out, ListingSizes sizes = ListingSizes::Stat);

// One page of a listing of paths only (the "@" menu's index of a folder): at most so many
// paths, taking at most so many bytes together.
inline constexpr std::size_t kPathPageCap = 25000;
inline constexpr std::size_t kPathPageBytes = 4 << 20;

// The paths of the files below the open folder `dir_fd` (whose path is `prefix`): every entry
// that is not a folder, in the listing's order and with its rules (links listed, never
// followed; ignored folders not entered; names that are not UTF-8 and temporary files left
// out), from the first that comes after the path whose names below the folder are `after`
// (none: from the start). At most kPathPageCap paths or kPathPageBytes bytes (one path at
// least); false when that left paths out, the next page going on after the last one.
Result<bool> list_paths_fd(int dir_fd, const std::string& prefix, bool recursive, std::span<const std::string> after,
                           std::vector<std::string>& out);

// A UTF-8 text file of at most 2 MiB, one leading byte-order mark removed.
Result<std::string> read_text_file(const std::filesystem::path& path);
// The same for a file already opened (its descriptor and its fstat).
Result<std::string> read_text_open(int fd, const struct stat& st);

}  // namespace pelmora
