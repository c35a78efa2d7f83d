/*
 * Reads the task line of a headless run through a buffered reader on standard input. It then parks
 * that reader, together with the bytes it read past the line, in a locked global, where the
 * watcher of standard input can take it once. `read_line` and `drain` share the reader's window
 * `begin_`..`end_`, which `fill` resets on every successful read.
 */
#include "headless/stdin_job.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/guarded.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace pelmora {

namespace {

struct KeptReader {
    bool set = false;  // set at most once, by `read_stdin_job`
    std::optional<StdinReader> reader;
};
Guarded<KeptReader> headless_stdin;

}  // namespace

// EINTR is retried. A result of 0 means end of input and leaves the window empty.
Result<std::size_t> StdinReader::fill() {
    for (;;) {
        ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n >= 0) {
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
            return end_;
        }
        if (errno != EINTR) return make_error(last_os_error_text());
    }
}

Result<std::optional<std::string>> StdinReader::read_line() {
    std::string line;
    bool any = false;
    for (;;) {
        if (begin_ == end_) {
            std::size_t n = PELMORA_TRY(fill());
            if (n == 0) break;
        }
        any = true;
        const char* start = buffer_.data() + begin_;
        // For example, with "ab\ncd" buffered, `take` is 3: the line gets "ab\n", `begin_` moves
        // to 3, and "cd" stays for the next call.
        const void* newline = std::memchr(start, '\n', end_ - begin_);
        std::size_t take =
            newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1 : end_ - begin_;
        line.append(start, take);
        begin_ += take;
        if (newline) break;
    }
    // The result is none only when the first fill already meets end of input. A last line without
    // a line feed is still returned.
    if (!any) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(line)};
}

bool StdinReader::drain(std::stop_token stop, int stop_fd) {
    // Anything still buffered is discarded.
    begin_ = end_ = 0;
    for (;;) {
        // Without a descriptor to wake it, looks at `stop` a few times a second while the input
        // stays quiet.
        pollfd ready[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                           {.fd = stop_fd, .events = POLLIN, .revents = 0}};
        // With no stop descriptor but a stoppable token, poll times out every 200 ms to look at
        // `stop`. Otherwise it blocks until input or the descriptor wakes it.
        int n = ::poll(ready, stop_fd >= 0 ? 2 : 1, stop_fd < 0 && stop.stop_possible() ? 200 : -1);
        // A stop is checked before any read, so a stop that arrives together with input wins.
        if (stop.stop_requested() || (stop_fd >= 0 && ready[1].revents != 0)) return true;
        if (n == 0 || (n < 0 && errno == EINTR)) continue;
        auto read = fill();
        if (!read || *read == 0) return false;
    }
}

bool has_headless_flag(int argc, char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) return true;
    }
    return false;
}

Result<Job> read_job_line(StdinReader& reader) {
    auto line = reader.read_line();
    if (!line) return make_error("impossibile leggere il compito: " + line.message());
    if (!*line) return make_error("nessun compito ricevuto su stdin.");
    if (!is_valid_utf8(**line)) return make_error("impossibile leggere il compito: stream did not contain valid UTF-8");
    auto job = deserialize_job(**line);
    if (!job) return make_error("compito non valido: " + job.message());
    return std::move(*job);
}

Result<std::optional<Job>> read_stdin_job(int argc, char* const* argv) {
    if (!has_headless_flag(argc, argv)) return std::optional<Job>{};
    StdinReader reader(STDIN_FILENO);
    auto job = read_job_line(reader);
    // Only the first call keeps its reader, even when the line was invalid. If the lock fails,
    // nothing is kept.
    if (auto kept = headless_stdin.lock(); kept.ok() && !(*kept)->set) {
        (*kept)->set = true;
        (*kept)->reader = std::move(reader);
    }
    if (!job) return job.take_error();
    return std::optional<Job>{std::move(*job)};
}

std::optional<StdinReader> take_headless_stdin() {
    auto kept = headless_stdin.lock();
    if (!kept) return std::nullopt;
    // The reader is replaced with none, so any later call gets none.
    return std::exchange((*kept)->reader, std::nullopt);
}

}  // namespace pelmora
