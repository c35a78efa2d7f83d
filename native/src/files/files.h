// The file commands as plain functions over paths: what the bridge adapters in
// fs_commands.cpp call, and what the tests drive directly. `root` null or empty means
// the data folder everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "files/file_ops.h"
#include "files/listing.h"
#include "files/read_bounds.h"

namespace pelmora {

// The largest file read back whole as bytes (declared in web/backend/bridgeSurface.json): the
// page bounds the records it writes by it.
inline constexpr std::uint64_t kByteReadCap = PELMORA_BYTE_READ_BOUND;

using Root = std::optional<std::string>;

// The listing of `path` (an empty list when it does not exist).
Result<std::vector<FileEntry>> list_files(const Root& root, std::string_view path, bool recursive);

struct ListingPage {
    std::vector<FileEntry> entries;
    bool complete = true;  // false when the listing cap left entries out
};

// One page of that listing: the folder's own entries from the first whose name sorts
// after `after` ("" for the first page), see list_dir_page.
Result<ListingPage> list_files_page(const Root& root, std::string_view path, bool recursive, std::string_view after,
                                    ListingSizes sizes = ListingSizes::Stat);
struct PathsPage {
    std::vector<std::string> paths;
    bool complete = true;  // false when the page's cap left paths out
};

// One page of the paths of the files below `path`, from the first after the path `after` (a
// path as answered, relative to the root; "" for the first page), see list_paths_fd. A
// folder that does not exist has none.
Result<PathsPage> list_file_paths(const Root& root, std::string_view path, bool recursive, std::string_view after);
// The file's text, or nullopt when it does not exist.
Result<std::optional<std::string>> read_file(const Root& root, std::string_view path);
// The file's bytes; with `identity`, that receives the file_identity of the file read.
Result<std::string> read_file_bytes(const Root& root, std::string_view path, std::string* identity = nullptr);
struct FileRange {
    std::string bytes;
    std::uint64_t size = 0;  // the whole file's
};
// At most `length` bytes of the file from `offset` (none past its end), with its size; with
// `identity`, that receives the file_identity of the file read. The file is bounded as for
// read_file_bytes, so that reading it in ranges reads no more than reading it whole.
Result<FileRange> read_file_range(const Root& root, std::string_view path, std::uint64_t offset, std::uint64_t length,
                                  std::string* identity = nullptr);
// The file_identity of what `path` names now (links followed beneath the root), "none" when
// nothing is there.
Result<std::string> identity_of(const Root& root, std::string_view path);

// Replaces the file atomically, creating its folders. With `expected` (a version as
// record_version_at gives it) the file is replaced only while it still holds that version:
// false when it did not.
Result<bool> write_file(const Root& root, std::string_view path, std::string_view content,
                        const std::optional<std::string>& expected = std::nullopt);
// Removes a file, a link or a folder tree; a missing path is success.
Result<void> delete_path(const Root& root, std::string_view path);

// "Percorso non valido" for a bad %-sequence or bytes that are not UTF-8.
Result<std::string> percent_decode_path(std::string_view header);
// Stores raw bytes in the data folder at the %-encoded `path_header` (nullopt: the
// header was absent); `expected` as for write_file. With `identity`, a write that happened
// gives the file_identity of the file it put in place.
Result<bool> write_data_bytes(const std::optional<std::string>& path_header, std::string_view bytes,
                              const std::optional<std::string>& expected = std::nullopt,
                              std::string* identity = nullptr);

// A data-folder write whose bytes arrive in pieces (see write_data_bytes): a new file beside
// its target, written piece by piece, that replaces the target only when finished whole.
// Dropped unfinished (destroyed, or after a failure) it leaves nothing: an unnamed file simply
// goes, a named one is removed (and a kill leaves it to the temporary-name journal).
class PieceWrite {
public:
    static Result<PieceWrite> begin(const std::optional<std::string>& path_header);
    PieceWrite(PieceWrite&& other) noexcept;
    PieceWrite& operator=(PieceWrite&&) = delete;
    ~PieceWrite();

    Result<void> append(std::string_view bytes);
    // Puts the file in place as write_data_bytes does with `expected` and `identity`; false
    // (nothing replaced) when the target no longer holds the `expected` version.
    Result<bool> finish(const std::optional<std::string>& expected, std::string* identity);

private:
    PieceWrite() = default;
    UniqueFd folder_;
    std::string name_;
    NewFile file_;
};

// The data folder's path as text.
Result<std::string> data_dir_text();

}  // namespace pelmora
