// The system's error text, in the form every message of this program appends:
// "<strerror> (os error <n>)", and the error of a failed system call that names it.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pelmora {

inline std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

inline std::string last_os_error_text() { return os_error_text(errno); }

// The failure of the system call `call`: "<call>: <strerror> (os error <n>)", with the
// number kept for callers that tell failures apart. The caller that reports it puts its
// Italian statement of what failed before it.
inline Error sys_error(std::string_view call, int err) {
    return Error{std::string(call) + ": " + os_error_text(err), err};
}

}  // namespace pelmora
