// Test support shared by the process suites: a count of live processes that carry a marker in
// their environment.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace pelmora::testing {

// A /proc file of a process, or "" once the process is gone: it can end between the listing of
// /proc and the read, which then fails with ESRCH (a stream iterator would throw).
inline std::string read_proc_file(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// "NAME=value" unique to one test, to be put in the environment of the children it starts.
inline std::string unique_marker() {
    std::random_device rd;
    return "PELMORA_TEST_MARK=" + std::to_string(rd()) + std::to_string(rd());
}

// Live processes (zombies excluded: their environment reads empty) whose environment holds
// `marker` exactly.
inline std::vector<pid_t> marked_processes(const std::string& marker) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string env = read_proc_file(std::string("/proc/") + entry->d_name + "/environ");
        std::size_t start = 0;
        while (start < env.size()) {
            std::size_t end = env.find('\0', start);
            if (end == std::string::npos) end = env.size();
            if (env.compare(start, end - start, marker) == 0) {
                found.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
                break;
            }
            start = end + 1;
        }
    }
    ::closedir(proc);
    return found;
}

inline int count_marked_processes(const std::string& marker) {
    return static_cast<int>(marked_processes(marker).size());
}

// Ends every process that carries the marker (a failed test's leftovers, nobody else's).
inline void kill_marked_processes(const std::string& marker) {
    for (int round = 0; round < 5 && count_marked_processes(marker) > 0; ++round) {
        for (pid_t pid : marked_processes(marker)) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Waits until exactly `wanted` marked processes are seen (processes take a moment to start,
// exec or go away); returns the last count. The bounds are generous: on a busy machine a
// process can wait seconds for a processor, and how fast things end is the benches' business.
inline int wait_for_marked_processes(const std::string& marker, int wanted,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int n = count_marked_processes(marker);
    while (n != wanted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n = count_marked_processes(marker);
    }
    return n;
}

inline int wait_for_at_least_marked(const std::string& marker, int wanted,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int n = count_marked_processes(marker);
    while (n < wanted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n = count_marked_processes(marker);
    }
    return n;
}

inline int wait_for_no_marked_processes(const std::string& marker,
                                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_for_marked_processes(marker, 0, limit);
}

}  // namespace pelmora::testing
