#include "run/cmd.h"

#include "base/json_text.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <latch>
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

// One run's end, shared by its two output readers: the last to end waits for the shell and
// says "cmd-exit", so it follows every "cmd-output" (a thread of its own per run cost a
// thread start on every command). Whatever the run left running in the background goes on
// until it ends or the program does.
struct RunEnd {
    CmdState& state;
    EventSink& events;
    std::string id;
    std::shared_ptr<Process> process;  // set before the readers get their streams
    std::atomic<int> readers_left{2};
    std::atomic<bool> abandoned{false};  // the run did not start: no "cmd-exit"
    std::latch readers_done{2};

    // When `stop` is requested (the program ends) the last reader gives up waiting for the
    // shell, looked at every kStopCheck, and reports nothing.
    void reader_ended(std::stop_token stop = {}) {
        bool last = readers_left.fetch_sub(1) == 1;
        readers_done.count_down();
        if (!last || abandoned) return;
        std::optional<ExitStatus> status;
        while (!(status = process->wait_for(kStopCheck)) && process->alive()) {
            if (stop.stop_requested()) return;
        }
        process->release();
        forget_run(state, id, process);
        events.emit("cmd-exit", Json{{"id", id}, {"code", status ? Json(status->shell_code()) : Json(nullptr)}});
    }
};

void read_output(EventSink& events, const std::string& id, const char* stream, UniqueFd fd, int stop_fd,
                 const std::shared_ptr<RunEnd>& end, std::stop_token stop) {
    struct Ended {
        RunEnd& end;
        std::stop_token stop;
        ~Ended() { end.reader_ended(stop); }
    } ended{*end, stop};
    if (!fd) return;  // the run did not start
    LineReader reader(std::move(fd), stop_fd);
    std::string block;
    std::vector<std::string_view> lines;
    std::deque<std::string> decoded;  // lines that were not UTF-8, as text
    for (;;) {
        // When the page is behind, the lines wait here and the child waits on its full pipe.
        events.wait_for_room();
        if (reader.next_lines(block) != LineReader::Status::Line) break;
        // Each line is read as UTF-8 when it is, else in the console's charset. A block that
        // is UTF-8 as a whole is so line by line (a line feed never falls inside a character).
        bool utf8 = is_valid_utf8(block);
        lines.clear();
        decoded.clear();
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
}

}  // namespace

Result<void> cmd_run(CmdState& state, EventSink& events, const std::string& id, const std::string& root,
                     const std::string& command) {
    char* canonical = ::realpath(root.c_str(), nullptr);
    if (!canonical) return make_error("Cartella non trovata (" + root + "): " + last_os_error_text());
    std::string folder(canonical);
    std::free(canonical);

    // The readers start first and get their streams once the shell runs: their threads start
    // while the shell does, not after it. They belong to `state`, which joins them when it goes.
    auto end = std::make_shared<RunEnd>(state, events, id);
    int stop_fd = state.threads.stop_fd();
    std::promise<UniqueFd> streams[2];
    int started_readers = 0;
    for (const char* stream : {"stdout", "stderr"}) {
        auto given = std::make_shared<std::future<UniqueFd>>(streams[started_readers].get_future());
        bool started = state.threads.start([&events, id, stream, given, stop_fd, end](std::stop_token stop) {
            read_output(events, id, stream, given->get(), stop_fd, end, stop);
        });
        if (!started) break;
        ++started_readers;
    }
    // Without its run the readers end at once and say nothing.
    auto abandon = [&] {
        end->abandoned = true;
        for (int i = 0; i < started_readers; ++i) streams[i].set_value(UniqueFd());
        for (int i = started_readers; i < 2; ++i) end->reader_ended();
        end->readers_done.wait();
    };
    if (started_readers < 2) {
        // Out of threads.
        abandon();
        return make_error("Impossibile avviare il comando: " + os_error_text(EAGAIN));
    }

    auto started = Process::start({
        .argv = {"/bin/sh", "-c", command},
        .cwd = folder,
        .stdin_mode = StdioMode::Null,
        .stdout_mode = StdioMode::Pipe,
        .stderr_mode = StdioMode::Pipe,
    });
    if (!started.ok()) {
        abandon();
        return make_error("Impossibile avviare il comando: " + started.message());
    }
    auto process = std::make_shared<Process>(std::move(started).value());
    {
        // A run that cannot be recorded is ended at once (by its owner going away).
        auto runs = state.runs.lock();
        if (!runs.ok()) {
            abandon();
            return runs.take_error();
        }
        (**runs)[id] = process;
    }
    end->process = process;
    streams[0].set_value(std::move(process->stdout_fd));
    streams[1].set_value(std::move(process->stderr_fd));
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
