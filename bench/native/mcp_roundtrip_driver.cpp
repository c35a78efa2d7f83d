// Sequential tools/call of a stdio MCP server's echo tool: through mcp_send and "mcp-line",
// and through a bare pipe client that talks to the same server directly (the server's own
// time plus the least a pipe costs). Prints the median per call of each, in milliseconds.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "mcp/mcp.h"
#include "proc/keeper.h"
#include "proc/line_reader.h"
#include "proc/process.h"

using namespace pelmora;
using Clock = std::chrono::steady_clock;

// Builds a JSON-RPC 2.0 request object. The id links it to its response line.
Json request(int id, const std::string& method, Json params) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

Json echo_call(int id) {
    // The message carries the id, so id 5 sends "ciao 5".
    return request(id, "tools/call", {{"name", "echo"}, {"arguments", {{"message", "ciao " + std::to_string(id)}}}});
}

const Json kInitialize = {{"protocolVersion", "2025-06-18"},
                          {"capabilities", Json::object()},
                          {"clientInfo", {{"name", "bench"}, {"version", "0"}}}};

// Waits for the response of each request id among the "mcp-line" events.
class ResponseSink : public EventSink {
public:
    // Only "mcp-line" events matter. Lines that fail to parse, or that have no id (notifications),
    // are dropped. Parsing with exceptions off yields a discarded value rather than throwing. Only
    // the most recent id is kept.
    void emit(std::string_view event, Json payload) override {
        if (event != "mcp-line") return;
        Json msg = Json::parse(payload["line"].get_ref<const std::string&>(), nullptr, false);
        if (!msg.is_object() || !msg.contains("id")) return;
        std::lock_guard lock(mutex_);
        answered_ = msg["id"].get<int>();
        changed_.notify_all();
    }
    // This works because calls are sequential: at most one request is waiting, so the latest
    // answered id is the one sought.
    void wait_for(int id) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return answered_ == id; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Starts at 0, and the first request id is 1, so no wait succeeds before a real answer.
    int answered_ = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The handshake comes first: initialize as id 1, a wait for its answer, then the initialized
// notification, which is sent without waiting. Only the echo calls after that are timed.
std::vector<double> through_mcp(const std::string& server, int calls) {
    McpState state;
    ResponseSink sink;
    auto started = mcp_start(state, sink, {.id = "bench#1", .command = server, .args = {"stdio"}});
    if (!started.ok()) {
        std::fprintf(stderr, "mcp_start: %s\n", started.message().c_str());
        std::exit(1);
    }
    // The result of mcp_send is discarded. A lost send would show up as a wait that never ends.
    auto send = [&](const Json& message) { (void)mcp_send(state, "bench#1", message.dump()); };
    send(request(1, "initialize", kInitialize));
    sink.wait_for(1);
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    std::vector<double> times;
    // Ids start at 2 because 1 went to initialize: calls = 3 uses ids 2, 3 and 4.
    for (int id = 2; id < calls + 2; ++id) {
        auto start = Clock::now();
        send(echo_call(id));
        sink.wait_for(id);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    kill_all_mcp(state);
    return times;
}

// Talks to the server directly: requests go to its stdin pipe, its stderr is discarded, and
// responses are read line by line from its stdout.
std::vector<double> bare_pipe(const std::string& server, int calls) {
    auto child =
        Process::start({.argv = {server, "stdio"}, .stdin_mode = StdioMode::Pipe, .stderr_mode = StdioMode::Null});
    if (!child.ok()) std::exit(1);
    LineReader reader(std::move(child->stdout_fd));
    auto roundtrip = [&](const Json& message, int id) {
        std::string text = message.dump() + "\n";
        if (::write(child->stdin_fd.get(), text.data(), text.size()) < 0) std::exit(1);
        std::string line;
        // An id of 0 marks a notification: it is written and no answer is read. The loop also
        // ends, without a match, once the reader stops yielding lines.
        while (id && reader.next(line) == LineReader::Status::Line) {
            Json msg = Json::parse(line, nullptr, false);
            // Lines with no id read as 0 and are skipped, like responses to other ids.
            if (msg.is_object() && msg.value("id", 0) == id) return;
        }
    };
    roundtrip(request(1, "initialize", kInitialize), 1);
    roundtrip({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, 0);
    std::vector<double> times;
    for (int id = 2; id < calls + 2; ++id) {
        auto start = Clock::now();
        roundtrip(echo_call(id), id);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    child->kill_tree();
    child->wait();
    return times;
}

int main(int argc, char** argv) {
    start_process_keeper();
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <server program> [calls]\n", argv[0]);
        return 2;
    }
    std::string server = argv[1];
    int calls = argc > 2 ? std::atoi(argv[2]) : 1000;
    // The bare pipe runs first. Each method starts its own server process, so neither reuses the
    // other's warmed-up state.
    double bare = median(bare_pipe(server, calls));
    double ours = median(through_mcp(server, calls));
    // The difference is the extra cost per call of the mcp_send and "mcp-line" path over the bare
    // pipe.
    std::printf(
        "%d sequential echo calls, median per call: mcp_send/mcp-line %.3f ms, bare pipe %.3f ms, "
        "difference %.3f ms\n",
        calls, ours, bare, ours - bare);
    return 0;
}
