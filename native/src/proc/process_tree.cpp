/*
 * Finds the processes below a root by reading each /proc/<pid>/stat into a parent-to-children map
 * and walking that map downward. It also kills every descendant of the calling process in repeated
 * rounds of reap, list and SIGKILL.
 */
#include "proc/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "base/unique_fd.h"

namespace pelmora {

namespace {

struct ProcEntry {
    pid_t pid;
    pid_t ppid;
    bool ended;  // a zombie: nothing left to kill
};

// "pid (comm) S ppid ...": the command name may hold spaces and parentheses, so the fields
// are read after its last ')'.
bool read_entry(pid_t pid, ProcEntry& entry) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buffer[512];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (n <= 0) return false;
    buffer[n] = '\0';
    const char* close = std::strrchr(buffer, ')');
    // Example: in "1234 (a) b) S 1 ...", the last ')' closes the name, close[2] is 'S' and close +
    // 4 begins the parent pid 1.
    if (!close || close[1] != ' ' || !close[2]) return false;
    char state = close[2];
    entry = {pid, static_cast<pid_t>(std::atoi(close + 4)), state == 'Z' || state == 'X'};
    return true;
}

}  // namespace

std::vector<pid_t> live_descendants(pid_t root) {
    std::unordered_multimap<pid_t, ProcEntry> by_parent;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* d = ::readdir(proc)) {
            // Only numeric folder names are processes, so names like self are skipped.
            if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
            ProcEntry entry;
            // A process that ended between the listing and the read is left out.
            if (read_entry(static_cast<pid_t>(std::atoi(d->d_name)), entry)) by_parent.emplace(entry.ppid, entry);
        }
        ::closedir(proc);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> parents{root};
    while (!parents.empty()) {
        pid_t parent = parents.back();
        parents.pop_back();
        auto [begin, end] = by_parent.equal_range(parent);
        for (auto it = begin; it != end; ++it) {
            if (!it->second.ended) found.push_back(it->second.pid);
            parents.push_back(it->second.pid);  // a zombie's children are not its any more; harmless
        }
    }
    return found;
}

bool kill_all_descendants(const std::function<void()>& reap, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    pid_t self = ::getpid();
    for (;;) {
        reap();
        std::vector<pid_t> left = live_descendants(self);
        if (left.empty()) return true;
        for (pid_t pid : left) ::kill(pid, SIGKILL);
        // The deadline is checked after a kill round, so even a zero limit kills once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The pause lets killed processes end and their orphans reach this process before the next
        // round.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace pelmora
