// The system's error text, in the form every message of this program appends:
// "<strerror> (os error <n>)".
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace pelmora {

inline std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

inline std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace pelmora
