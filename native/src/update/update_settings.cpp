#include "update/update_settings.h"

#include <cstdlib>

#include "base/utf8.h"

namespace pelmora {

std::optional<std::string> update_manifest_override() {
    // getenv gives null when the variable is unset; the value is copied, since the environment may
    // change later.
    const char* value = std::getenv("PELMORA_UPDATE_URL");
    if (!value || !*value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace pelmora
