// Work-folder snapshots: a bounded copy of the folder's files in the data folder with a
// manifest, a restore that puts back what differs and removes what is new (or only
// reports both in a dry run), and their removal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pelmora {

inline constexpr std::uint64_t kSnapshotFileCap = 5ull * 1024 * 1024;
inline constexpr std::uint64_t kSnapshotTotalCap = 200ull * 1024 * 1024;

struct SnapshotSummary {
    bool complete = false;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

struct RestoreSummary {
    std::vector<std::string> restored;
    std::vector<std::string> deleted;
};

// A folder left out of every walk (the data folder), matched by device and inode so
// that no path spelling can bring it in.
struct FolderId {
    dev_t dev;
    ino_t ino;
    std::filesystem::path path = {};  // where it was found, when known
};

struct WalkedFile {
    std::string rel;
    std::uint64_t size = 0;
    bool bad_name = false;  // the name is not UTF-8: listed for the report, never copied
};

enum class RestoreMode { Apply, DryRun };

Result<void> check_snapshot_id(std::string_view id);

// Appends the regular files below `folder` in the order the system reports them: links,
// special files, ignored folders and `exclude` left out.
Result<void> walk_snapshot_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                                 std::optional<FolderId> exclude, std::vector<WalkedFile>& out);

Result<SnapshotSummary> create_snapshot(const std::string& root, const std::filesystem::path& snapshot,
                                        std::optional<FolderId> exclude);
// Acts only on the folder the snapshot was taken from (its identity is kept beside the
// manifest). With `confirmed` (the lists of the dry run the person accepted), a restore
// whose lists now differ changes nothing and says so; only listed files are ever removed.
Result<RestoreSummary> restore_snapshot(const std::string& root, const std::filesystem::path& snapshot,
                                        RestoreMode mode, std::optional<FolderId> exclude,
                                        const std::optional<RestoreSummary>& confirmed = std::nullopt);

// The commands over the data folder's "snapshots/<chat>/<id>".
Result<SnapshotSummary> snapshot_create(const std::string& root, const std::string& chat, const std::string& id);
Result<RestoreSummary> snapshot_restore(const std::string& root, const std::string& chat, const std::string& id,
                                        RestoreMode mode,
                                        const std::optional<RestoreSummary>& confirmed = std::nullopt);
Result<void> snapshot_delete(const std::string& chat, const std::string& id);

}  // namespace pelmora
