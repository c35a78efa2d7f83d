/*
 * Gives a record's version and guards its replacement. record_version_at hashes the entry's bytes
 * with SHA-256 into lowercase hex, or gives "none" when it is missing. FolderLock::take holds an
 * exclusive flock on the record's folder for as long as the returned lock lives. A writer takes
 * the lock before comparing the version it read and renaming.
 */
#include "files/record_swap.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <thread>

#include "base/os_error.h"
#include "files/file_ops.h"

namespace pelmora {

Result<std::string> record_version_at(int dir, const std::string& name) {
    // O_NONBLOCK keeps the open of a FIFO from hanging before fstat rejects it; O_NOFOLLOW makes a
    // link fail instead of being hashed through.
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (is_missing_error(errno)) return std::string(kNoVersion);
        return sys_error("openat", errno);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return sys_error("fstat", errno);
    if (!S_ISREG(st.st_mode)) return make_error(kNotRegularFile);
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    unsigned char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sys_error("read", errno);
        if (n == 0) break;
        crypto_hash_sha256_update(&state, buffer, static_cast<unsigned long long>(n));
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    // The hex buffer holds 64 digits plus the terminating NUL.
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex);
}

Result<FolderLock> FolderLock::take(int folder_fd, std::chrono::milliseconds bound) {
    // The folder's descriptor may be a path-only one, which cannot hold a lock.
    UniqueFd fd(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return sys_error("openat", errno);
    const auto until = std::chrono::steady_clock::now() + bound;
    // A non-blocking try polled every 5 ms lets the wait stop at `bound`; the default 10 s allows
    // about 2000 tries.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return sys_error("flock", errno);
        // The deadline is checked only after a failed try, so a zero bound still tries once.
        if (std::chrono::steady_clock::now() >= until) {
            return make_error("la cartella è bloccata da un altro processo di Pelmora da troppo tempo");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return FolderLock(std::move(fd));
}

}  // namespace pelmora
