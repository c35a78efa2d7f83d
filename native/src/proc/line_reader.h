// Reading a child's output stream one line at a time.
#pragma once

#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace pelmora {

class LineReader {
public:
    // A pipe's whole default capacity, so one read takes everything a fast writer left.
    static constexpr std::size_t kBufferSize = 64 * 1024;

    enum class Status {
        Line,     // `line` holds the next line, with its line feed when it had one
        End,      // every writer closed the stream
        Error,    // a read failed; the bytes of an unfinished line are dropped
        TooLong,  // a line passed `max_line` bytes; the stream is closed and the line dropped
    };

    // With a `stop_fd` (a `ThreadGroup`'s), the reader ends as at the end of the stream, its
    // unfinished line dropped, once that descriptor becomes readable.
    explicit LineReader(UniqueFd fd, int stop_fd = -1, std::size_t max_line = SIZE_MAX)
        : fd_(std::move(fd)), stop_fd_(stop_fd), max_line_(max_line) {}

    // A last line without a line feed comes as Line before End. A line (without its line feed)
    // of more than `max_line` bytes is TooLong.
    Status next(std::string& line);
    // Every whole line that one read brings (at least one; a line longer than the buffer is
    // read on until its end), each with its line feed, as one block; the last line of the
    // stream may lack it. Status as for `next`.
    Status next_lines(std::string& lines);

    // Closes the stream early.
    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
    int stop_fd_;
    std::size_t max_line_;
    char buffer_[kBufferSize];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

}  // namespace pelmora
