// fs_search: a case-insensitive search of every text file in the first entries of a
// folder's listing, never reading outside the folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "files/files.h"

namespace pelmora {

struct SearchHit {
    std::string path;
    std::uint64_t line = 0;
    std::string text;
};

inline constexpr std::uint64_t kSearchFileCap = 1024 * 1024;
inline constexpr std::size_t kHitTextChars = 240;

Result<std::vector<SearchHit>> search_files(const Root& root, std::string_view query, std::size_t limit);

struct SearchResult {
    std::vector<SearchHit> hits;
    bool complete = true;  // false when the listing cap left files unsearched
};

// The search of the files below `path` (or of the one file it names; nothing when it does
// not exist), hit paths relative to the root.
Result<SearchResult> search_below(const Root& root, std::string_view path, std::string_view query, std::size_t limit);

// The search below an already canonical folder.
Result<std::vector<SearchHit>> search_in_folder(const std::filesystem::path& root, std::string_view query,
                                                std::size_t limit);

}  // namespace pelmora
