/*
 * Reports whether the built-in release key holds any character other than white space, so a key
 * made only of blanks counts as not configured.
 */
#include "update/update_key.h"

#include <cctype>

namespace pelmora {

bool update_key_configured() {
    for (char c : kUpdateKey) {
        // The cast to unsigned char keeps std::isspace defined for bytes above 127.
        if (!std::isspace(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

}  // namespace pelmora
