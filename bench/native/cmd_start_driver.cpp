// Start latency of cmd_run with the program holding 1 GB of touched memory: the time from the
// call to the first output line of `true; echo x`, median of many runs, side by side with
// fork+exec of the same command from the same process (how children used to start) and with
// bare posix_spawn of the very shell line cmd_run starts (bash, without its start-up files),
// the three interleaved round after round; then 50 cmd_run calls at once: the time until every
// call has answered and every first line came. posix_spawn of /bin/sh (dash on Debian, which
// starts faster than bash) is timed too, for what the choice of shell costs.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "proc/keeper.h"
#include "run/cmd.h"

extern char** environ;

using namespace pelmora;
using Clock = std::chrono::steady_clock;

class FirstLineSink : public EventSink {
public:
    void emit(std::string_view event, Json payload) override {
        std::lock_guard lock(mutex_);
        std::string id = payload.value("id", "");
        if (event == "cmd-output" && !first_.contains(id)) first_[id] = Clock::now();
        if (event == "cmd-exit") exited_[id] = true;
        changed_.notify_all();
    }
    Clock::time_point wait_first(const std::string& id) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return first_.contains(id); });
        return first_[id];
    }
    void wait_exit(const std::string& id) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return exited_.contains(id); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Clock::time_point> first_;
    std::map<std::string, bool> exited_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The old way: fork of this whole process, exec in the child, first line from a pipe.
double fork_exec_first_line() {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::execl("/bin/sh", "sh", "-c", "true; echo x", nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {}
    double t = ms(Clock::now() - start);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return t;
}

// What cmd_run starts for `true; echo x`: bash, the shell the approval guard reads.
const char* const kBashLine[] = {"/bin/bash", "--noprofile", "--norc", "-c", "true; echo x", nullptr};
const char* const kShLine[] = {"/bin/sh", "-c", "true; echo x", nullptr};

// The floor: posix_spawn (no copy of this process) of a command, first line from a pipe.
double spawn_first_line(const char* const* args = kBashLine) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    auto start = Clock::now();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, const_cast<char**>(args), environ) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {}
    double t = ms(Clock::now() - start);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return t;
}

int main(int argc, char** argv) {
    start_process_keeper();  // as the program does, before it grows
    std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    int runs = argc > 2 ? std::atoi(argv[2]) : 100;
    std::vector<char> ballast(mib << 20);
    std::memset(ballast.data(), 1, ballast.size());

    CmdState state;
    FirstLineSink sink;
    std::vector<double> via_cmd, via_fork, via_spawn, via_sh, answered_at;
    for (int i = 0; i < runs; ++i) {
        std::string id = "s" + std::to_string(i);
        auto start = Clock::now();
        if (!cmd_run(state, sink, id, "/tmp", "true; echo x").ok()) return 1;
        answered_at.push_back(ms(Clock::now() - start));
        via_cmd.push_back(ms(sink.wait_first(id) - start));
        sink.wait_exit(id);
        via_fork.push_back(fork_exec_first_line());
        via_spawn.push_back(spawn_first_line());
        via_sh.push_back(spawn_first_line(kShLine));
    }
    double load[1] = {0};
    ::getloadavg(load, 1);
    std::printf(
        "cmd_run start to first line with %zu MiB resident: median %.2f ms (target < 10 ms; the call answered "
        "after %.2f ms); fork+exec from the same process: median %.2f ms (ratio %.2f); bare posix_spawn of the "
        "same bash line: median %.2f ms (ratio %.2f, target <= 1.2); bare posix_spawn of /bin/sh: median %.2f ms "
        "(ratio %.2f); medians of %d interleaved rounds, machine load %.1f\n",
        mib, median(via_cmd), median(answered_at), median(via_fork), median(via_cmd) / median(via_fork),
        median(via_spawn), median(via_cmd) / median(via_spawn), median(via_sh), median(via_cmd) / median(via_sh), runs,
        load[0]);

    constexpr int kConcurrent = 50;
    std::vector<std::thread> callers;
    std::vector<double> answered(kConcurrent);
    auto start = Clock::now();
    for (int i = 0; i < kConcurrent; ++i) {
        callers.emplace_back([&, i] {
            if (!cmd_run(state, sink, "c" + std::to_string(i), "/tmp", "true; echo x").ok()) std::exit(1);
            answered[i] = ms(Clock::now() - start);
        });
    }
    for (auto& t : callers) t.join();
    double last_line = 0;
    for (int i = 0; i < kConcurrent; ++i)
        last_line = std::max(last_line, ms(sink.wait_first("c" + std::to_string(i)) - start));
    std::printf("%d concurrent cmd_run: last answer after %.1f ms, last first line after %.1f ms (target < 1000 ms)\n",
                kConcurrent, *std::max_element(answered.begin(), answered.end()), last_line);
    double concurrent_last_line = last_line;
    for (int i = 0; i < kConcurrent; ++i) sink.wait_exit("c" + std::to_string(i));
    // The same 50 as bare posix_spawn calls from 50 threads, for the machine's own floor.
    std::vector<std::thread> spawners;
    std::vector<double> bare(kConcurrent);
    start = Clock::now();
    for (int i = 0; i < kConcurrent; ++i) {
        spawners.emplace_back([&, i] {
            spawn_first_line();
            bare[i] = ms(Clock::now() - start);
        });
    }
    for (auto& t : spawners) t.join();
    double bare_last = *std::max_element(bare.begin(), bare.end());
    std::printf(
        "%d concurrent bare posix_spawn of the same bash line: last first line after %.1f ms (ratio %.2f, "
        "target <= 1.5)\n",
        kConcurrent, bare_last, concurrent_last_line / bare_last);
    return 0;
}
