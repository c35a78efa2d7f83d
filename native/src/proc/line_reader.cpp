/*
 * LineReader hands a child's output to the caller one line at a time, or as blocks of whole lines,
 * from a fixed buffer that read refills. pos_ and len_ mark the bytes not yet handed out and
 * persist between calls. Any error, stop or TooLong closes fd_, so every later call returns End.
 */
#include "proc/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/thread_group.h"

namespace pelmora {

LineReader::Status LineReader::next(std::string& line) {
    line.clear();
    if (!fd_) return Status::End;
    for (;;) {
        if (pos_ < len_) {
            const char* start = buffer_ + pos_;
            const void* nl = std::memchr(start, '\n', len_ - pos_);
            std::size_t n = nl ? static_cast<const char*>(nl) - start + 1 : len_ - pos_;
            // The line feed is not counted: with max_line 5, "hello\n" gives 0 + 6 - 1 = 5 and
            // passes.
            if (line.size() + n - (nl ? 1 : 0) > max_line_) {
                line.clear();
                fd_.reset();
                pos_ = len_ = 0;
                return Status::TooLong;
            }
            line.append(start, n);
            pos_ += n;
            if (nl) return Status::Line;
        }
        // Waiting first lets a stop end the reader instead of blocking in read.
        if (stop_fd_ >= 0 && !wait_readable(fd_.get(), stop_fd_)) {
            line.clear();
            fd_.reset();
            return Status::End;
        }
        ssize_t n = ::read(fd_.get(), buffer_, kBufferSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            line.clear();
            fd_.reset();
            return Status::Error;
        }
        if (n == 0) {
            fd_.reset();
            // A trailing partial line comes as Line; the next call then finds fd_ closed and
            // returns End.
            return line.empty() ? Status::End : Status::Line;
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
    }
}

LineReader::Status LineReader::next_lines(std::string& lines) {
    lines.clear();
    if (!fd_) return Status::End;
    for (;;) {
        if (pos_ < len_) {
            const char* start = buffer_ + pos_;
            // The last line feed in the buffer ends the block; bytes after it stay for the next
            // call.
            const void* nl = ::memrchr(start, '\n', len_ - pos_);
            if (nl) {
                std::size_t n = static_cast<const char*>(nl) - start + 1;
                lines.append(start, n);
                pos_ += n;
                return Status::Line;
            }
            // No line feed yet: keep everything and read on, so one line may span several reads.
            lines.append(start, len_ - pos_);
            pos_ = len_ = 0;
        }
        if (stop_fd_ >= 0 && !wait_readable(fd_.get(), stop_fd_)) {
            lines.clear();
            fd_.reset();
            return Status::End;
        }
        ssize_t n = ::read(fd_.get(), buffer_, kBufferSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            lines.clear();
            fd_.reset();
            return Status::Error;
        }
        if (n == 0) {
            fd_.reset();
            return lines.empty() ? Status::End : Status::Line;
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
    }
}

}  // namespace pelmora
