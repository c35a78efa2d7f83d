#include "mcp/mcp.h"

#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/utf8.h"
#include "bridge/bridge.h"
#include "proc/line_reader.h"
#include "proc/process.h"

namespace pelmora {

namespace {

// Unicode White_Space.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// True when the (valid UTF-8) text holds only white space.
bool is_blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (!is_white_space(cp)) return false;
        i += n;
    }
    return true;
}

// The final line feed, then one carriage return before it.
void strip_line_end(std::string& line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

enum class McpStream { Stdout, Stderr };

// How many of a server's last standard error lines a failed send quotes, and how much of each.
constexpr std::size_t kTailLines = 3;
constexpr std::size_t kTailLineChars = 300;
// How long the end of standard output waits for standard error to end too, so that "mcp-exit"
// follows the server's last words; a stream a child keeps open is not waited for longer.
constexpr auto kStderrGrace = std::chrono::milliseconds(500);
// How long a send that found the server gone waits for its last words.
constexpr auto kLastWordsWait = std::chrono::milliseconds(1000);

// The first `max_chars` characters of valid UTF-8 `text`, "…" marking a cut.
std::string cut_text(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        bool starts_character = (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
        if (starts_character && chars++ == max_chars) return std::string(text.substr(0, at)) + "…";
    }
    return std::string(text);
}

// Reads one output stream until its end, a read error or a line that is not UTF-8.
void read_server_output(EventSink& events, const std::string& id, McpStream stream, UniqueFd fd, int stop_fd,
                        const std::shared_ptr<McpStderrTail>& tail) {
    LineReader reader(std::move(fd), stop_fd, kMcpLineMaxBytes);
    std::string line;
    for (;;) {
        events.wait_for_room();  // a server flooding a page that is behind waits on its pipe
        LineReader::Status status = reader.next(line);
        if (status == LineReader::Status::TooLong) {
            std::string why = "Messaggio del server oltre " + std::to_string(kMcpLineMaxBytes >> 20) +
                              " MiB: la lettura delle sue risposte si ferma.";
            tail->add(why);
            events.emit_line("mcp-stderr", id, "", why);
        }
        if (status != LineReader::Status::Line) break;
        if (!is_valid_utf8(line)) break;
        strip_line_end(line);
        if (stream == McpStream::Stdout) {
            if (!is_blank(line)) events.emit_line("mcp-line", id, "", line);
        } else {
            tail->add(line);
            events.emit_line("mcp-stderr", id, "", line);
        }
    }
    reader.close();
    if (stream == McpStream::Stderr) {
        tail->end();
        return;
    }
    tail->wait_for_end(kStderrGrace);
    events.emit("mcp-exit", Json{{"id", id}});
}

// Ends the server's whole tree (its owner going away does that) and closes its input.
void kill_mcp_server(McpServer& server) {
    server.process = Process();
    server.stdin_pipe.reset();
}

std::unique_ptr<McpServer> take_server(McpState& state, const std::string& id) {
    auto servers = state.servers.lock();
    if (!servers.ok()) return nullptr;
    auto node = (*servers)->extract(id);
    return node ? std::move(node.mapped()) : nullptr;
}

}  // namespace

void McpStderrTail::add(std::string_view line) {
    std::lock_guard guard(lock);
    lines.push_back(cut_text(line, kTailLineChars));
    if (lines.size() > kTailLines) lines.pop_front();
}

void McpStderrTail::end() {
    std::lock_guard guard(lock);
    ended = true;
    changed.notify_all();
}

bool McpStderrTail::wait_for_end(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, limit, [&] { return ended; });
}

std::string McpStderrTail::text() {
    std::lock_guard guard(lock);
    std::string joined;
    for (const std::string& line : lines) joined += (joined.empty() ? "" : " ") + line;
    return joined;
}

McpServer::~McpServer() { kill_mcp_server(*this); }

McpState::McpState() = default;
McpState::~McpState() = default;

Result<void> mcp_start(McpState& state, EventSink& events, const McpStartRequest& request) {
    mcp_stop(state, request.id);

    // The shell only hands over to the program (found on the PATH the child sees, the one in
    // `env` included); the arguments reach it one by one, exactly as given.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\"", request.command};
    argv.insert(argv.end(), request.args.begin(), request.args.end());
    std::optional<std::string> cwd;
    if (request.cwd && !request.cwd->empty()) cwd = request.cwd;
    auto started = Process::start({
        .argv = std::move(argv),
        .cwd = cwd,
        .env = request.env,
        .stdin_mode = StdioMode::Pipe,
        .stdout_mode = StdioMode::Pipe,
        .stderr_mode = StdioMode::Pipe,
    });
    if (!started.ok()) return make_error("Impossibile avviare «" + request.command + "»: " + started.message());
    Process child = std::move(started).value();

    auto server = std::make_unique<McpServer>();
    server->stdin_pipe = std::make_shared<McpInput>();
    server->stdin_pipe->fd = std::move(child.stdin_fd);
    UniqueFd out = std::move(child.stdout_fd);
    UniqueFd err = std::move(child.stderr_fd);
    server->process = std::move(child);

    // The readers belong to `state`, which joins them when it goes.
    auto tail = server->stdin_pipe->stderr_tail;
    auto reader = [&](McpStream stream, UniqueFd& fd) {
        return state.threads.start([&events, id = request.id, stream, fd = std::make_shared<UniqueFd>(std::move(fd)),
                                    stop_fd = state.threads.stop_fd(), tail](std::stop_token) {
            read_server_output(events, id, stream, std::move(*fd), stop_fd, tail);
        });
    };
    if (!reader(McpStream::Stdout, out) || !reader(McpStream::Stderr, err)) {
        return make_error("Impossibile avviare «" + request.command + "»: " + os_error_text(EAGAIN));
    }

    std::unique_ptr<McpServer> replaced;
    {
        auto servers = state.servers.lock();
        if (!servers.ok()) return servers.take_error();  // `server` is stopped on the way out
        auto& slot = (**servers)[request.id];
        replaced = std::move(slot);  // another start for the same id got in meanwhile
        slot = std::move(server);
    }
    return {};  // `replaced`, if any, is stopped here, outside the lock
}

Result<void> mcp_send(McpState& state, const std::string& id, const std::string& message) {
    std::shared_ptr<McpInput> input;
    {
        auto servers = PELMORA_TRY(state.servers.lock());
        auto it = servers->find(id);
        if (it == servers->end()) return make_error("Server MCP non attivo");
        input = it->second->stdin_pipe;
    }
    std::string buffer = message + "\n";
    int err = 0;
    {
        std::lock_guard lock(input->lock);
        std::size_t done = 0;
        while (done < buffer.size() && err == 0) {
            ssize_t n = ::write(input->fd.get(), buffer.data() + done, buffer.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) err = n < 0 ? errno : EIO;
            else done += static_cast<std::size_t>(n);
        }
    }
    if (err == 0) return {};
    // The server is gone (or closed its input): once its standard error has ended, what it
    // last wrote there says why, where the pipe would only say that it broke.
    if (err == EPIPE && input->stderr_tail->wait_for_end(kLastWordsWait)) {
        std::string last_words = input->stderr_tail->text();
        return make_error("Il processo si è chiuso." + (last_words.empty() ? "" : " " + last_words));
    }
    return make_error("Scrittura verso il server MCP fallita: " + os_error_text(err));
}

void mcp_stop(McpState& state, const std::string& id) {
    std::unique_ptr<McpServer> server = take_server(state, id);
    if (server) kill_mcp_server(*server);
}

void kill_all_mcp(McpState& state) {
    auto servers = state.servers.lock();
    if (!servers.ok()) return;
    auto taken = std::move(**servers);
    (*servers)->clear();
    for (auto& [id, server] : taken) kill_mcp_server(*server);
}

}  // namespace pelmora
