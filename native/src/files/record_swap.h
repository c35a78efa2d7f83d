// Compare-and-swap of a record that several processes change (the chat index, a chat a
// scheduled task or a headless run writes, a MEMORY.md): the writer names the version it
// read, and the file is replaced only while it still holds that version. The compare and
// the rename happen under an exclusive lock on the record's folder, which every such
// writer takes, so two processes can never both replace the same version.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace pelmora {

// The version of a missing file.
inline constexpr const char* kNoVersion = "none";

// The version of the entry `name` in the open folder `dir`: "none" when it does not exist,
// else the lowercase hex SHA-256 of its bytes. Anything but a regular file is an error.
Result<std::string> record_version_at(int dir, const std::string& name);

// An exclusive lock on one folder, held for the owner's life. Every compare-and-swap
// writer of a record takes its folder's lock, so the folder needs no lock file.
class FolderLock {
public:
    // Waits at most `bound` for a lock another process holds.
    static Result<FolderLock> take(int folder_fd, std::chrono::milliseconds bound = std::chrono::seconds(10));

private:
    explicit FolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;  // closing it releases the lock
};

}  // namespace pelmora
