// Where the program keeps its data: $XDG_DATA_HOME/Pelmora (by default
// ~/.local/share/Pelmora), created 0700 on first use; a folder left by the earlier
// product name "Brenvik" beside it is moved to the new name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "files/beneath.h"

namespace pelmora {

// The data folder's path (not canonicalised), created on demand.
Result<std::filesystem::path> data_dir_path();

// The canonical folder a file command works in: `root` when given and not empty, else
// the data folder.
Result<std::filesystem::path> resolve_root(const std::optional<std::string>& root);

// That folder opened, the base of every lookup of one command.
Result<Beneath> open_root(const std::optional<std::string>& root);

}  // namespace pelmora
