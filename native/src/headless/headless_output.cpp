/*
 * Keeps one lock and one descriptor for each of standard output and error.
 * `move_std_streams_private` swaps each for a close-on-exec copy numbered 3 or above and points
 * fds 1 and 2 at the null device, after which `headless_write` writes to the copies.
 * `close_std_handles` sets both to -1, so later writes do nothing. Each stream's lock serialises
 * moving, writing and closing.
 */
#include "headless/headless_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "base/os_error.h"

namespace pelmora {

namespace {

struct Stream {
    std::mutex lock;
    int fd;  // -1 once closed
};

Stream out_stream{.fd = STDOUT_FILENO};
Stream err_stream{.fd = STDERR_FILENO};

Stream& stream_of(StdStream which) { return which == StdStream::Out ? out_stream : err_stream; }

Result<void> move_one(Stream& stream, int null_fd) {
    std::lock_guard guard(stream.lock);
    // Only descriptors still numbered 1 or 2 are moved, so a second call, or a call after closing
    // (-1), changes nothing.
    if (stream.fd != STDOUT_FILENO && stream.fd != STDERR_FILENO) return {};  // moved or closed already
    int copy = fcntl(stream.fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return make_error(last_os_error_text());
    // On failure the copy is closed and the stream keeps its original descriptor.
    if (dup2(null_fd, stream.fd) < 0) {
        int err = errno;
        ::close(copy);
        return make_error(os_error_text(err));
    }
    stream.fd = copy;
    return {};
}

}  // namespace

Result<void> move_std_streams_private() {
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) return make_error(last_os_error_text());
    auto out = move_one(out_stream, null_fd);
    // Standard error moves only when standard output did. The null descriptor is closed either
    // way, because dup2 gave fds 1 and 2 their own references.
    auto err = out ? move_one(err_stream, null_fd) : Result<void>();
    ::close(null_fd);
    if (!out) return out;
    return err;
}

void headless_write(StdStream which, std::string_view bytes) {
    Stream& stream = stream_of(which);
    std::lock_guard guard(stream.lock);
    // Loops over short writes. Any error other than EINTR drops the rest of the bytes.
    while (!bytes.empty() && stream.fd >= 0) {
        ssize_t n = ::write(stream.fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void headless_message(std::string_view message) {
    headless_write(StdStream::Err, "pelmora: " + std::string(message) + "\n");
}

void close_std_handles() {
    for (Stream* stream : {&out_stream, &err_stream}) {
        std::lock_guard guard(stream->lock);
        if (stream->fd >= 0) ::close(stream->fd);
        stream->fd = -1;
    }
}

}  // namespace pelmora
