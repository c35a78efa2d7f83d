// The entries of a folder that is already open, read without giving up its descriptor,
// so that every name can then be looked up with the *at calls in the folder that was read.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace pelmora {

class DirStream {
public:
    // Reads the folder open at `dir_fd` through a duplicate, from its first entry; the
    // caller's descriptor stays open and usable.
    static DirStream of(int dir_fd) {
        DirStream stream(dir_fd < 0 ? -1 : ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
        // The duplicate shares the read position with `dir_fd`, which may have been read.
        if (stream.dir_) ::rewinddir(stream.dir_.get());
        return stream;
    }
    // Reads the folder open at `dir_fd` and closes that descriptor when done (also when
    // the stream cannot be made).
    static DirStream adopt(int dir_fd) { return DirStream(dir_fd); }

    // False when the stream could not be made; error() says why.
    explicit operator bool() const { return dir_ != nullptr; }
    // The descriptor being read.
    int fd() const { return ::dirfd(dir_.get()); }
    // The next entry other than "." and "..", or nullptr at the end or on a read error.
    const dirent* next() {
        while (dir_) {
            errno = 0;
            const dirent* entry = ::readdir(dir_.get());
            if (!entry) {
                error_ = errno;
                return nullptr;
            }
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return entry;
        }
        return nullptr;
    }
    // The errno of the failure that made the stream or ended the read early; 0 if none.
    int error() const { return error_; }

private:
    struct Closer {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };

    explicit DirStream(int fd) {
        if (fd < 0) {
            error_ = errno;
            return;
        }
        dir_.reset(::fdopendir(fd));
        if (!dir_) {
            error_ = errno;
            ::close(fd);
        }
    }

    std::unique_ptr<DIR, Closer> dir_;
    int error_ = 0;
};

}  // namespace pelmora
