// The path sandbox: every path the page or the model passes stays inside its folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pelmora {

// The absolute path inside the canonical form of `folder` that `relative` names (it may
// not exist yet), or the Italian error text. Reads metadata only.
Result<std::filesystem::path> resolve_in_root(std::string_view folder, std::string_view relative);

// `path` relative to `folder` when it lies under it (compared component by component),
// else the whole path; components joined with "/", unrepresentable characters as U+FFFD.
std::string display_relative(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace pelmora
