// Installing a skill folder into the data folder's "skills", replacing an installed skill
// of the same name so that a crash never loses both versions.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace pelmora {

// Copies a folder tree: folders and regular files, links and special files left out.
Result<void> copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

// Installs `src` under `skills`; answers the installed folder's name.
Result<std::string> install_skill(const std::string& src, const std::filesystem::path& skills);

// install_skill into the data folder's "skills".
Result<std::string> skill_install(const std::string& src);

}  // namespace pelmora
