#include "cmd/cmd.h"

#include "base/json_text.h"

#include <sys/wait.h>

#include <cstdlib>
#include <latch>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/os_error.h"
#include "lib/bridge.h"
#include "proc/console_text.h"
#include "proc/line_reader.h"
#include "proc/process_group.h"
#include "proc/spawn.h"

namespace pelmora {

namespace {

// Every carriage return and line feed at the end, however many and in any mix.
void strip_line_ends(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
}

// Counts a run's output readers down as they end, however they end.
using ReadersDone = std::shared_ptr<std::latch>;

void read_output(EventSink& events, std::string id, const char* stream, UniqueFd fd, ReadersDone done) {
    struct CountDown {
        std::latch& latch;
        ~CountDown() { latch.count_down(); }
    } count_down{*done};
    LineReader reader(std::move(fd));
    std::string bytes;
    while (reader.next(bytes) == LineReader::Status::Line) {
        std::string text = decode_console_output(bytes);
        strip_line_ends(text);
        // Written as JSON text directly: one line can be one of hundreds of thousands.
        std::string payload = "{\"id\":";
        append_json_string(payload, id);
        payload += ",\"stream\":\"";
        payload += stream;
        payload += "\",\"line\":";
        append_json_string(payload, text);
        payload += '}';
        events.emit_text("cmd-output", std::move(payload));
    }
}

// The exit status as the page sees it: the exit code, or 128 + the signal for a process
// that a signal ended (as shells report it). None when waiting failed.
std::optional<std::int32_t> wait_without_reaping(pid_t pid) {
    siginfo_t info = {};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::nullopt;
    if (info.si_code == CLD_EXITED) return info.si_status;
    return 128 + info.si_status;
}

void reap(pid_t pid) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Removes the entry only while it still records this run: a newer run under the same id
// keeps its entry and stays killable.
void forget_run(CmdState& state, const std::string& id, pid_t pid) {
    auto runs = state.runs.lock();
    if (!runs.ok()) return;
    auto it = (*runs)->find(id);
    if (it != (*runs)->end() && it->second == static_cast<std::uint32_t>(pid)) (*runs)->erase(it);
}

// Waits for the shell, then for both readers, so "cmd-exit" follows every "cmd-output".
// The process stays unreaped until its entry is gone, so its id (and group id) cannot pass to
// another process while a kill could still target it.
void wait_for_exit(CmdState& state, EventSink& events, std::string id, pid_t pid, ReadersDone readers) {
    std::optional<std::int32_t> code = wait_without_reaping(pid);
    readers->wait();
    forget_run(state, id, pid);
    events.emit("cmd-exit", Json{{"id", id}, {"code", code ? Json(*code) : Json(nullptr)}});
    reap(pid);
}

}  // namespace

Result<void> cmd_run(CmdState& state, EventSink& events, const std::string& id, const std::string& root,
                     const std::string& command) {
    char* canonical = ::realpath(root.c_str(), nullptr);
    if (!canonical) return make_error("Cartella non trovata (" + root + "): " + last_os_error_text());
    std::string folder(canonical);
    std::free(canonical);

    auto started = spawn_child({
        .argv = {"/bin/sh", "-c", command},
        .cwd = folder,
        .stdin_mode = StdioMode::Null,
        .stdout_mode = StdioMode::Pipe,
        .stderr_mode = StdioMode::Pipe,
    });
    if (!started.ok()) return make_error("Impossibile avviare il comando: " + started.message());
    SpawnedChild child = std::move(started).value();

    // A run that cannot be recorded or watched is ended at once rather than left unkillable.
    auto abandon = [&](Error error) -> Result<void> {
        kill_process_tree(child.pid);
        reap(child.pid);
        return error;
    };
    {
        auto runs = state.runs.lock();
        if (!runs.ok()) return abandon(runs.take_error());
        (**runs)[id] = static_cast<std::uint32_t>(child.pid);
    }

    auto readers = std::make_shared<std::latch>(2);
    int started_readers = 0;
    try {
        std::thread(read_output, std::ref(events), id, "stdout", std::move(child.stdout_fd), readers).detach();
        ++started_readers;
        std::thread(read_output, std::ref(events), id, "stderr", std::move(child.stderr_fd), readers).detach();
        ++started_readers;
        std::thread(wait_for_exit, std::ref(state), std::ref(events), id, child.pid, readers).detach();
    } catch (const std::system_error& e) {
        // Out of threads: end the run; its readers (if any) see the end of their pipes.
        kill_process_tree(child.pid);
        readers->count_down(2 - started_readers);
        readers->wait();
        forget_run(state, id, child.pid);
        reap(child.pid);
        return make_error("Impossibile avviare il comando: " + os_error_text(e.code().value()));
    }
    return {};
}

Result<void> cmd_kill(CmdState& state, const std::string& id) {
    auto runs = PELMORA_TRY(state.runs.lock());
    auto it = runs->find(id);
    // Killed under the lock: the waiter reaps only after removing the entry, so the id still
    // names our process here.
    if (it != runs->end()) kill_process_tree(static_cast<pid_t>(it->second));
    return {};
}

void kill_all_cmds(CmdState& state) {
    auto runs = state.runs.lock();
    if (!runs.ok()) return;
    for (const auto& [id, pid] : **runs) kill_process_tree(static_cast<pid_t>(pid));
}

}  // namespace pelmora
