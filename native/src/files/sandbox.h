// The path sandbox: every path the page or the model passes stays inside its folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "files/beneath.h"

namespace pelmora {

// The absolute path inside the canonical form of `folder` that `relative` names (it may
// not exist yet), or the Italian error text. Reads metadata only.
Result<std::filesystem::path> resolve_in_root(std::string_view folder, std::string_view relative);

// The names that `relative` keeps after the rules above ("." dropped, ".." applied,
// blanks at the ends trimmed), or the same error text as resolve_in_root.
Result<std::vector<std::string>> path_parts(std::string_view relative);

// "Percorso fuori dalla cartella consentita: " + `relative`.
Error outside_error(std::string_view relative);

// The error a lookup beneath the root ended with: the path's refusal for a link leading
// out, the system's text otherwise.
Error lookup_error(Reach reach, int error, std::string_view relative);

// `path` relative to `folder` when it lies under it (compared component by component),
// else the whole path; components joined with "/", unrepresentable characters as U+FFFD.
std::string display_relative(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace pelmora
