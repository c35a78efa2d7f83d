// Times a command's output through cmd_run (start to "cmd-exit", every line checked in order)
// against the same command with its output sent to a file. Prints medians in milliseconds.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "proc/keeper.h"
#include "proc/process.h"
#include "run/cmd.h"

using namespace pelmora;
using Clock = std::chrono::steady_clock;

// Counts "cmd-output" lines, checks that line n reads n, and wakes the timer on "cmd-exit".
class CountingSink : public EventSink {
public:
    // Any event other than "cmd-output" counts as the end of the run: it sets done under the mutex
    // and wakes the waiter. Each output line must read its own position, so the third line must be
    // "3" or in_order becomes false.
    void emit(std::string_view event, Json payload) override {
        if (event == "cmd-output") {
            ++lines;
            if (payload["line"].get_ref<const std::string&>() != std::to_string(lines)) in_order = false;
            return;
        }
        std::lock_guard lock(mutex);
        done = true;
        exited.notify_all();
    }
    // Output arrives as JSON text; the line is checked without parsing the record.
    void emit_text(std::string_view event, std::string payload) override {
        // Events other than output are parsed and passed to emit, so "cmd-exit" still ends the
        // wait when it arrives as text.
        if (event != "cmd-output") return emit(event, Json::parse(payload));
        ++lines;
        std::string expected = "\"line\":\"" + std::to_string(lines) + "\"}";
        if (!payload.ends_with(expected)) in_order = false;
    }
    std::size_t lines = 0;
    bool in_order = true;
    std::mutex mutex;
    std::condition_variable exited;
    bool done = false;
};

// The timing starts before cmd_run and stops once done is seen, so it covers the start, every
// output line and the exit event. A failed start, a wrong count or lines out of order all end the
// program with status 1 rather than returning a time.
double through_cmd_run(CmdState& state, const std::string& command, std::size_t expected) {
    CountingSink sink;
    auto start = Clock::now();
    auto started = cmd_run(state, sink, "bench", "/tmp", command);
    if (!started.ok()) {
        std::fprintf(stderr, "cmd_run: %s\n", started.message().c_str());
        std::exit(1);
    }
    std::unique_lock lock(sink.mutex);
    // With the predicate, the wait returns at once if "cmd-exit" was emitted before this line is
    // reached.
    sink.exited.wait(lock, [&] { return sink.done; });
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (sink.lines != expected || !sink.in_order) {
        std::fprintf(stderr, "lines: %zu of %zu, in order: %d\n", sink.lines, expected, sink.in_order);
        std::exit(1);
    }
    return ms;
}

double to_file(const std::string& command, const std::string& file) {
    auto start = Clock::now();
    // The braces make the redirect cover the whole command list. For example, "seq 3; echo x"
    // sends both outputs to the file. The time includes waiting for the shell to exit.
    auto child = Process::start({.argv = {"/bin/sh", "-c", "{ " + command + "; } > " + file}, .cwd = "/tmp"});
    child->wait();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// For an even count this takes the upper of the two middle values: [1,2,3,4] gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int main(int argc, char** argv) {
    start_process_keeper();
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <lines> <command printing 1..lines> [runs]\n", argv[0]);
        return 2;
    }
    std::size_t lines = std::stoul(argv[1]);
    std::string command = argv[2];
    int runs = argc > 3 ? std::atoi(argv[3]) : 7;
    std::string file = (std::filesystem::temp_directory_path() / "pelmora-bench-output.txt").string();
    CmdState state;
    std::vector<double> piped, filed;
    // Each round runs the two methods back to back, so both see the same machine conditions.
    for (int i = 0; i < runs; ++i) {
        piped.push_back(through_cmd_run(state, command, lines));
        filed.push_back(to_file(command, file));
    }
    std::filesystem::remove(file);
    double a = median(piped), b = median(filed);
    // A ratio above 1 means cmd_run took longer than writing the same output to a file.
    std::printf("%-60s cmd_run %8.1f ms   to file %8.1f ms   ratio %5.2f\n", command.c_str(), a, b, a / b);
    return 0;
}
