#pragma once

#include <optional>
#include <string>

namespace pelmora {

// PELMORA_UPDATE_URL when it is set, valid UTF-8 and not empty (unchanged, not trimmed).
std::optional<std::string> update_manifest_override();

}  // namespace pelmora
