// Writing a whole buffer to a descriptor, through short writes and interruptions.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/os_error.h"
#include "base/result.h"

namespace pelmora {

inline Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return sys_error("write", errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace pelmora
