// MCP servers run as child processes and spoken to line by line: messages go to the
// server's standard input one line each; its output lines come back as "mcp-line" and
// "mcp-stderr" events, and the end of its standard output as one "mcp-exit".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/thread_group.h"
#include "base/unique_fd.h"
#include "proc/process.h"

namespace pelmora {

class EventSink;

// The last lines a server wrote to its standard error, and whether that stream has ended:
// a server that is gone is reported with its own last words (a shell's "not found", say).
struct McpStderrTail {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> lines;
    bool ended = false;

    void add(std::string_view line);
    void end();
    // Waits up to `limit` for the end of the stream; true when it has ended.
    bool wait_for_end(std::chrono::milliseconds limit);
    // The last lines joined by spaces, each cut to a few hundred characters.
    std::string text();
};

// The write end of a server's standard input. Sends take its own lock, never the state's, so
// a server that stops reading holds up only the sends to itself.
struct McpInput {
    std::mutex lock;
    UniqueFd fd;
    std::shared_ptr<McpStderrTail> stderr_tail = std::make_shared<McpStderrTail>();
};

// One running server. Discarding it stops it: its whole tree is killed and reaped.
struct McpServer {
    Process process;  // the server (the shell exec's into it) and everything it starts
    std::shared_ptr<McpInput> stdin_pipe;

    McpServer() = default;
    McpServer(const McpServer&) = delete;
    McpServer& operator=(const McpServer&) = delete;
    ~McpServer();
};

// The page's server id ("<server>#<n>") to the running server, and the threads that read
// the servers' output.
struct McpState {
    McpState();
    ~McpState();
    Guarded<std::map<std::string, std::unique_ptr<McpServer>>> servers;
    // Last, so they end first: stopping them ends every reader at once, with no more events.
    ThreadGroup threads;
};

struct McpStartRequest {
    std::string id;
    std::string command;                     // the program
    std::vector<std::string> args;           // passed as separate arguments, never re-joined
    std::map<std::string, std::string> env;  // set on top of the inherited environment
    std::optional<std::string> cwd;          // none or empty: our own folder
};

// The largest message read from a server's standard output; a longer one ends the reading.
// The page parses a message in one task and holds servers over HTTP to the same bound
// (MCP_MESSAGE_BYTES in web/mcp/mcpMessage.ts).
inline constexpr std::size_t kMcpLineMaxBytes = 2 * 1024 * 1024;

// Stops a server already under the id, starts the new one and records it. Events go to
// `events`, which must outlive the server's output or `state.threads` (stop and join them).
Result<void> mcp_start(McpState& state, EventSink& events, const McpStartRequest& request);

// Writes `message` and one line feed to the server's standard input.
Result<void> mcp_send(McpState& state, const std::string& id, const std::string& message);

// Takes the id out of the state and stops its server; nothing when there is none.
void mcp_stop(McpState& state, const std::string& id);

// Stops every server and empties the state (exit clean-ups). A poisoned state is left alone.
void kill_all_mcp(McpState& state);

}  // namespace pelmora
