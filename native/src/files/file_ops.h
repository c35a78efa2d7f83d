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

// Copies a regular file's bytes and permission bits to `to` (as copy_open_file does, flushed).
// `from` is opened without following a link in its last component.
Result<void> copy_regular_file(const fs::path& from, const fs::path& to);

// Opens the regular file `name` of the open folder `dir` for reading; a link there is
// not followed (ELOOP), anything else than a regular file fails as open_regular does.
Result<OpenFile> open_regular_at(int dir, const std::string& name);

// The file that the O_PATH descriptor `found` stands for, opened for reading when it is a
// regular file; anything else (a FIFO, a device node) is never opened.
Result<OpenFile> reopen_regular(int found);
// The same, for a caller that has just looked at `found` with fstat and gives what it saw;
// `proc_fds`, when not -1, is the folder /proc/self/fd held open, which spares a caller
// reopening many files its lookup each time.
Result<OpenFile> reopen_regular(int found, const struct stat& st, int proc_fds = -1);

// Temporary names. Every one has the same short form, whatever the target's name (a name of
// 255 bytes can still be replaced): ".pelmora-tmp-", twelve random hex digits and four hex
// digits checking them. Listings, searches and snapshots never show them, and the file
// commands refuse to make or remove a file of that form, so a person's file is never one.
inline constexpr std::string_view kTempPrefix = ".pelmora-tmp-";
bool is_temp_name(std::string_view name);
// A fresh name of that form.
std::string new_temp_name();

// A file being made in a folder: unnamed (O_TMPFILE) where the file system allows it, so
// that a crash leaves nothing behind, else under a temporary name recorded in the journal
// (temp_journal.h). It gets its real name only once whole.
struct NewFile {
    UniqueFd fd;
    std::string name;      // its temporary name; empty while it has none
    bool flushed = false;  // its content is on the disk (fsync, or syncfs after it was written)
    NewFile() = default;
    NewFile(NewFile&&) = default;
    NewFile& operator=(NewFile&&) = default;
};

enum class TempMode {
    Exact,  // the file gets `mode` as it is
    Umask,  // `mode` narrowed by the umask, as for any new file
};

// Starts a new file in the open folder `dir`.
Result<NewFile> begin_new_file(int dir, mode_t mode, TempMode how);
// Gives the unnamed `file` a temporary name (recorded first), e.g. to close its descriptor
// before it is placed; nothing to do for a named one.
Result<void> name_new_file(int dir, NewFile& file);
// Puts `file` at `name` in `dir`, replacing whatever stands there (a file, a hard link, a
// node), which is never opened: its content flushed first unless it already is, then linked
// in (a free name) or renamed over the old entry. The folder itself is not flushed: see
// flush_folder. On failure the file is still the caller's, to place again or discard.
Result<void> place_new_file(int dir, NewFile& file, const std::string& name);
// Drops a file that will not be placed.
void discard_new_file(int dir, NewFile& file);

// Makes the folder's entries (new names, renames, removals) durable. A file system that
// cannot flush a folder (EINVAL, ENOSYS, EOPNOTSUPP) counts as done.
Result<void> flush_folder(int dir);
// Flushes everything written to the file system that holds `fd` (syncfs): one call for a
// whole tree of new files, before anything that names them is written.
Result<void> flush_file_system(int fd);

// Copies the open regular file's bytes and permission bits into a new file of `dir`.
Result<NewFile> copy_to_new_file(const OpenFile& from, int dir);

enum class Flush {
    Now,    // each copy is flushed before its name appears
    Later,  // the caller flushes the file system before anything relies on the copies
};
// Copies the open regular file's bytes and permission bits to `name` in the open folder
// `dir`, as a new entry that replaces whatever stands there (nothing there is ever opened
// for writing). A copy that replaces an older entry is always flushed first.
Result<void> copy_open_file(const OpenFile& from, int dir, const std::string& name, Flush flush = Flush::Now);

enum class ModeRule {
    KeepOld,    // a replaced file keeps its mode; a new one gets `new_mode`
    AlwaysNew,  // the file gets `new_mode` whatever it had
};

struct AtomicWrite {
    mode_t new_mode = 0666;  // narrowed by the umask
    ModeRule rule = ModeRule::KeepOld;
};

// Replaces `target` with `bytes` so that a reader (or a crash) sees the old or the new
// content, never a mix: a new file in the same folder (see NewFile), written, flushed, put
// in place, then the folder flushed. On failure the new file goes and the target is
// untouched; a folder that could not be flushed is reported although the new content is
// in place. Whatever stands at the target (a file, a hard link, a node) is replaced,
// never opened for writing.
Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, const AtomicWrite& how = {});
// The same for `name` in the open folder `dir`: the temporary file, the rename and the
// flush all act on that folder, whatever its path has become meanwhile.
// With `identity`, it receives the file_identity of the file that was put in place.
Result<void> write_file_atomic_at(int dir, const std::string& name, std::string_view bytes, const AtomicWrite& how = {},
                                  std::string* identity = nullptr);

// The two ends of write_file_atomic_at, for a content that arrives in pieces: a new file in
// `dir` with the mode the replacement of `name` gets (the caller writes it whole), then that
// file put in place and the folder flushed. A failed finish discards the file.
Result<NewFile> begin_replacement(int dir, const std::string& name, const AtomicWrite& how);
Result<void> finish_replacement(int dir, NewFile& file, const std::string& name, std::string* identity = nullptr);

// Who a file is, as text: device, inode, size, and change and modification times in
// nanoseconds. A file replaced by a rename, or changed in any way that shows in its size or
// times, gets another identity; a reader compares two of them instead of reading the file.
std::string file_identity(const struct stat& st);

}  // namespace pelmora
