// The task line of a headless run: read from standard input before anything else, and the
// reader kept (with whatever it buffered past the line) for the watcher of standard input.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "job/job.h"

namespace pelmora {

// A buffered reader of one descriptor (not owned), 8192 bytes at a time.
class StdinReader {
public:
    static constexpr std::size_t kBufferSize = 8192;

    explicit StdinReader(int fd) : fd_(fd), buffer_(kBufferSize) {}

    // Everything up to and including the first line feed, or up to the end of input; none
    // when the input is already at its end. The error is the system's text.
    Result<std::optional<std::string>> read_line();
    // Reads and discards until the end of input or a read error (false), or until `stop` is
    // requested or `stop_fd` becomes readable (true). The descriptor wakes it at once; `stop`
    // alone is looked at a few times a second.
    bool drain(std::stop_token stop = {}, int stop_fd = -1);

private:
    Result<std::size_t> fill();

    int fd_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;
};

// True when one argument after the program's name is exactly "--headless".
bool has_headless_flag(int argc, char* const* argv);

// One task line from `reader`, as `read_stdin_job` judges it; the error is the message
// without the "pelmora: " prefix.
Result<Job> read_job_line(StdinReader& reader);

// Not headless: none, and standard input is never touched. Headless: the task read from
// standard input, or the message for "pelmora: {}\n" and exit code 1. Either way of a
// headless run, the reader is kept for `take_headless_stdin`.
Result<std::optional<Job>> read_stdin_job(int argc, char* const* argv);

// The reader kept by `read_stdin_job`, once; none when there is none (or it was taken).
std::optional<StdinReader> take_headless_stdin();

}  // namespace pelmora
