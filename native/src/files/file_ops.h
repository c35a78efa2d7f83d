// The small file layer under the file commands: stat with the errno kept, reads that
// open regular files only, mkdir -p, a tree removal that never follows links, a file
// copy and the atomic write that every text and byte write goes through.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace pelmora {

namespace fs = std::filesystem;

inline constexpr const char* kNotRegularFile = "Il file non è un file regolare";

enum class Links { Follow, NoFollow };

// stat or lstat of `path`: 0 on success, else the errno. A path holding a NUL byte
// fails with EINVAL (the system would silently cut it).
int stat_path(const fs::path& path, struct stat& st, Links links);

// Only these errors mean "there is nothing there"; every other one is a real failure.
inline bool is_missing_error(int err) { return err == ENOENT || err == ENOTDIR; }

// realpath: the path with every link resolved, or the system's error text.
Result<fs::path> canonicalize(const fs::path& path);

// `path` lies at or below `base`, compared component by component.
bool is_within(const fs::path& base, const fs::path& path);

struct OpenFile {
    UniqueFd fd;
    struct stat st;
};

// Opens a regular file for reading without blocking on FIFOs or devices. Anything that
// is not a regular file fails with kNotRegularFile.
Result<OpenFile> open_regular(const fs::path& path, Links links);

// Reads from `fd` until the end or until more than `max_bytes` have arrived; `out` gets
// what was read. True when the end was reached within `max_bytes`. `expected` is the size a
// regular file was last seen with (fstat): the buffer is made that large, and a read that
// ends short exactly there is taken as the end.
Result<bool> read_up_to(int fd, std::size_t max_bytes, std::string& out,
                        std::optional<std::uint64_t> expected = std::nullopt);

// mkdir -p; new folders get `mode` (narrowed by the umask).
Result<void> make_dirs(const fs::path& path, mode_t mode = 0777);

// Removes a file, a link (never its target) or a folder with everything in it; links
// inside are removed as links.
Result<void> remove_tree(const fs::path& path);
// The same for the entry `name` of the open folder `dir`.
Result<void> remove_tree_at(int dir, const std::string& name);

// Copies a regular file's bytes and permission bits to `to` (as copy_open_file does).
// `from` is opened without following a link in its last component.
Result<void> copy_regular_file(const fs::path& from, const fs::path& to);

// Opens the regular file `name` of the open folder `dir` for reading; a link there is
// not followed (ELOOP), anything else than a regular file fails as open_regular does.
Result<OpenFile> open_regular_at(int dir, const std::string& name);

// The file that the O_PATH descriptor `found` stands for, opened for reading when it is a
// regular file; anything else (a FIFO, a device node) is never opened.
Result<OpenFile> reopen_regular(int found);

// Copies the open regular file's bytes and permission bits to `name` in the open folder
// `dir`: created there, or, when something stands there already, made as a new entry
// that replaces it (nothing there is ever opened for writing).
Result<void> copy_open_file(const OpenFile& from, int dir, const std::string& name);

// Temporary files of the writes. Every one has the same short name form, whatever the
// target's name (a name of 255 bytes can still be replaced): ".pelmora-tmp-", twelve
// random hex digits and four hex digits checking them, so a name someone typed is not
// taken for one of ours. Listings, searches and snapshots never show them.
inline constexpr std::string_view kTempPrefix = ".pelmora-tmp-";
bool is_temp_name(std::string_view name);

// A temporary file being written: its descriptor holds an exclusive flock for as long as
// the writer lives, which tells a cleaner in any process that it is still in use.
struct TempFile {
    UniqueFd fd;
    std::string name;
};

enum class TempMode {
    Exact,  // the file gets `mode` as it is
    Umask,  // `mode` narrowed by the umask, as for any new file
};
// Creates a new temporary file in the open folder `dir`.
Result<TempFile> create_temp_file(int dir, mode_t mode, TempMode how);

// Copies the open regular file's bytes and permission bits into a new temporary file of
// `dir`; the caller renames it into place or removes it.
Result<TempFile> copy_to_temp(const OpenFile& from, int dir);

// A temporary file counts as left behind by a crash when it is a regular file of ours
// with one link, untouched for this long and held by no writer.
inline constexpr int kStaleTempSeconds = 10 * 60;
// Removes the temporary files in the open folder `dir` that a crashed writer left.
void clean_stale_temps(int dir);

enum class ModeRule {
    KeepOld,    // a replaced file keeps its mode; a new one gets `new_mode`
    AlwaysNew,  // the file gets `new_mode` whatever it had
};

struct AtomicWrite {
    mode_t new_mode = 0666;  // narrowed by the umask
    ModeRule rule = ModeRule::KeepOld;
};

// Replaces `target` with `bytes` so that a reader (or a crash) sees the old or the new
// content, never a mix: a uniquely named temporary file in the same folder, written,
// flushed, renamed over the target, then the folder flushed. On failure the temporary
// file is removed and the target is untouched. Whatever stands at the target (a file, a
// hard link, a node) is replaced, never opened for writing. A successful write also
// removes the stale temporary files of its folder.
Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, const AtomicWrite& how = {});
// The same for `name` in the open folder `dir`: the temporary file, the rename and the
// flush all act on that folder, whatever its path has become meanwhile.
// With `identity`, it receives the file_identity of the file that was put in place.
Result<void> write_file_atomic_at(int dir, const std::string& name, std::string_view bytes, const AtomicWrite& how = {},
                                  std::string* identity = nullptr);

// Who a file is, as text: device, inode, size, and change and modification times in
// nanoseconds. A file replaced by a rename, or changed in any way that shows in its size or
// times, gets another identity; a reader compares two of them instead of reading the file.
std::string file_identity(const struct stat& st);

}  // namespace pelmora
