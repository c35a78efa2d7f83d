// The sandbox for commands that act on a directory entry itself rather than on what it
// points to (a delete removes a link, never its target).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace pelmora {

// Checks `relative` exactly like resolve_in_root, then answers the entry it names with
// its folder in canonical form and its last name as given (a link there stays a link).
// An empty relative path (or ".", "a/..") answers the canonical folder itself.
Result<std::filesystem::path> resolve_entry_in_root(std::string_view folder, std::string_view relative);

}  // namespace pelmora
