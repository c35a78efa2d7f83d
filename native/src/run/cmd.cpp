#include "run/cmd.h"

#include <poll.h>
#include <unistd.h>

#include "base/json_text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "base/os_error.h"
#include "base/utf8.h"
#include "bridge/bridge.h"
#include "proc/console_text.h"
#include "proc/line_reader.h"
#include "proc/process.h"

namespace pelmora {

namespace {

// Every carriage return and line feed at the end, however many and in any mix.
std::string_view without_line_ends(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Removes the entry only while it still records this run: a newer run under the same id
// keeps its entry and stays killable.
void forget_run(CmdState& state, const std::string& id, const std::shared_ptr<Process>& process) {
    auto runs = state.runs.lock();
    if (!runs.ok()) return;
    auto it = (*runs)->find(id);
    if (it != (*runs)->end() && it->second == process) (*runs)->erase(it);
}

// How often the last reader, waiting for the shell, looks whether the program is ending.
constexpr auto kStopCheck = std::chrono::milliseconds(250);

// What is left when a run's output reader ends: it waits for the shell and says "cmd-exit",
// so that follows every "cmd-output". Whatever the run left running in the background goes on
// until it ends or the program does.
struct RunEnd {
    CmdState& state;
    EventSink& events;
    std::string id;
    std::shared_ptr<Process> process;

    // When `stop` is requested (the program ends) the reader gives up waiting for the shell,
    // looked at every kStopCheck, and reports nothing.
    void reader_ended(std::stop_token stop) {
        std::optional<ExitStatus> status;
        while (!(status = process->wait_for(kStopCheck)) && process->alive()) {
            if (stop.stop_requested()) return;
        }
        process->release();
        forget_run(state, id, process);
        events.emit("cmd-exit", Json{{"id", id}, {"code", status ? Json(status->shell_code()) : Json(nullptr)}});
    }
};

// The shell's two output streams.
struct RunStreams {
    UniqueFd out;
    UniqueFd err;
};

// One output stream: the bytes of a line not yet ended wait here for the rest.
struct StreamLines {
    const char* name;
    UniqueFd fd;
    std::string pending;

    // Takes what one read brings; `block` gets the whole lines it completes (the unfinished
    // last line too once the stream ends). False once the stream has ended.
    bool read_into(std::string& block, char* buffer, std::size_t size) {
        block.clear();
        ssize_t n;
        do {
            n = ::read(fd.get(), buffer, size);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            fd.reset();
            if (n == 0) block.swap(pending);  // a failed read drops the unfinished line
            pending.clear();
            return false;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t last = pending.rfind('\n');
        if (last != std::string::npos) {
            block.assign(pending, 0, last + 1);
            pending.erase(0, last + 1);
        }
        // A line that never ends is handed over in pieces, so a command printing without line
        // feeds holds no more than one piece here.
        while (pending.size() >= kCmdLineMaxBytes) {
            std::size_t cut = piece_end(pending, kCmdLineMaxBytes);
            block.append(pending, 0, cut).push_back('\n');
            pending.erase(0, cut);
        }
        return true;
    }

    // Where a piece of at most `limit` bytes ends: before a UTF-8 character's continuation
    // bytes, so text stays whole on both sides (bytes that are not UTF-8 are cut anywhere).
    static std::size_t piece_end(const std::string& text, std::size_t limit) {
        std::size_t cut = limit;
        for (int back = 0; back < 3 && cut > 1 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
        return (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 ? limit : cut;
    }
};

void emit_block(EventSink& events, const std::string& id, const char* stream, std::string& block) {
    // Each line is read as UTF-8 when it is, else in the console's charset. A block that is
    // UTF-8 as a whole is so line by line (a line feed never falls inside a character).
    bool utf8 = is_valid_utf8(block);
    // The usual block, whole UTF-8 lines with nothing to take off their ends and no NUL, goes
    // as it was read.
    if (utf8 && block.back() == '\n' && block.find_first_of(std::string_view("\r\0", 2)) == std::string::npos) {
        auto count = static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
        events.emit_line_text("cmd-output", id, stream, std::move(block), count);
        block.clear();
        return;
    }
    std::vector<std::string_view> lines;
    std::deque<std::string> decoded;  // lines that were not UTF-8, as text
    std::string_view rest = block;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        end = end == std::string_view::npos ? rest.size() : end + 1;
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end);
        if (!utf8) line = decoded.emplace_back(decode_console_output(line));
        lines.push_back(without_line_ends(line));
    }
    events.emit_lines("cmd-output", id, stream, lines);
}

// Reads both streams on one thread (one thread start per command, not two) until both end or
// the program does; neither waits on the other, so a child blocked writing one is never stuck
// behind an unfinished line on the other.
void read_outputs(EventSink& events, const std::string& id, RunStreams streams, int stop_fd, RunEnd& end,
                  std::stop_token stop) {
    struct Ended {
        RunEnd& end;
        std::stop_token stop;
        ~Ended() { end.reader_ended(stop); }
    } ended{end, stop};
    StreamLines lines[2] = {{"stdout", std::move(streams.out), {}}, {"stderr", std::move(streams.err), {}}};
    std::vector<char> buffer(LineReader::kBufferSize);
    std::string block;
    while (lines[0].fd || lines[1].fd) {
        // When the page is behind, the lines wait here and the child waits on its full pipe.
        events.wait_for_room();
        pollfd polled[3] = {{lines[0].fd ? lines[0].fd.get() : -1, POLLIN, 0},
                            {lines[1].fd ? lines[1].fd.get() : -1, POLLIN, 0},
                            {stop_fd, POLLIN, 0}};
        int ready = ::poll(polled, 3, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || polled[2].revents) return;  // the program ends: unfinished lines are dropped
        for (int i = 0; i < 2; ++i) {
            if (!polled[i].revents) continue;
            lines[i].read_into(block, buffer.data(), buffer.size());
            if (!block.empty()) emit_block(events, id, lines[i].name, block);
        }
    }
}

}  // namespace

Result<void> cmd_run(CmdState& state, EventSink& events, const std::string& id, const std::string& root,
                     const std::string& command) {
    char* canonical = ::realpath(root.c_str(), nullptr);
    if (!canonical) return make_error("Cartella non trovata (" + root + "): " + last_os_error_text());
    std::string folder(canonical);
    std::free(canonical);

    auto started = Process::start({
        // bash, the grammar the approval guard reads; with no start-up file and, run this way,
        // no alias expansion (/bin/sh may be another shell that reads the line otherwise).
        // The variables through which an inherited environment would bring either back
        // (BASH_ENV and ENV name start-up files; SHELLOPTS, BASHOPTS and POSIXLY_CORRECT set
        // options, expand_aliases among them) are left out.
        .argv = {"/bin/bash", "--noprofile", "--norc", "-c", command},
        .cwd = folder,
        .env_removed = {"BASH_ENV", "ENV", "SHELLOPTS", "BASHOPTS", "POSIXLY_CORRECT"},
        .stdin_mode = StdioMode::Null,
        .stdout_mode = StdioMode::Pipe,
        .stderr_mode = StdioMode::Pipe,
    });
    if (!started.ok()) return make_error("Impossibile avviare il comando: " + started.message());
    auto process = std::make_shared<Process>(std::move(started).value());
    {
        // A run that cannot be recorded is ended at once (by its owner going away).
        auto runs = PELMORA_TRY(state.runs.lock());
        (*runs)[id] = process;
    }
    // The reader's thread starts while the shell starts up, which takes far longer: the first
    // line finds it waiting, and the start request went out without waiting for the thread.
    // The reader belongs to `state`, which joins it when it goes.
    auto end = std::make_shared<RunEnd>(state, events, id, process);
    RunStreams streams{std::move(process->stdout_fd), std::move(process->stderr_fd)};
    auto given = std::make_shared<RunStreams>(std::move(streams));
    int stop_fd = state.threads.stop_fd();
    bool reading = state.threads.start([&events, id, given, stop_fd, end](std::stop_token stop) {
        read_outputs(events, id, std::move(*given), stop_fd, *end, stop);
    });
    if (!reading) {
        // Out of threads: the run is forgotten and so ended.
        forget_run(state, id, process);
        return make_error("Impossibile avviare il comando: " + os_error_text(EAGAIN));
    }
    return {};
}

Result<void> cmd_kill(CmdState& state, const std::string& id) {
    auto runs = PELMORA_TRY(state.runs.lock());
    auto it = runs->find(id);
    if (it != runs->end()) it->second->kill_tree();
    return {};
}

void kill_all_cmds(CmdState& state) {
    auto runs = state.runs.lock();
    if (!runs.ok()) return;
    for (const auto& [id, process] : **runs) process->kill_tree();
}

}  // namespace pelmora
