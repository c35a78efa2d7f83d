// Test support shared by the process suites: a sink that records events and lets a test wait
// for them, and a count of live processes that carry a marker in their environment.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/bridge.h"

namespace pelmora::testing {

struct RecordedEvent {
    std::string name;
    Json payload;
};

class RecordingSink : public EventSink {
public:
    // Notifies under the lock: a test may destroy the sink as soon as its wait returns.
    void emit(std::string_view event, Json payload) override {
        std::lock_guard lock(mutex_);
        ++counts_[{std::string(event), payload.value("id", "")}];
        events_.push_back({std::string(event), std::move(payload)});
        changed_.notify_all();
    }

    // Waits until `done` holds over the events so far; false after `limit`.
    bool wait_until(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(events_); });
    }

    // Waits until `n` events of this name and id have come.
    bool wait_for_count(const std::string& name, const std::string& id, std::size_t n,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        std::pair<std::string, std::string> key{name, id};
        return changed_.wait_for(lock, limit, [&] { return counts_[key] >= n; });
    }

    bool wait_for_event(const std::string& name, const std::string& id,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return wait_for_count(name, id, 1, limit);
    }

    std::vector<RecordedEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // The events of one id, in the order they came.
    std::vector<RecordedEvent> events_of(const std::string& id) {
        std::vector<RecordedEvent> out;
        for (auto& e : events()) {
            if (e.payload.value("id", "") == id) out.push_back(e);
        }
        return out;
    }

    // The `line` values of one event name and id, in order.
    std::vector<std::string> lines(const std::string& name, const std::string& id, const std::string& stream = "") {
        std::vector<std::string> out;
        for (auto& e : events_of(id)) {
            if (e.name != name) continue;
            if (!stream.empty() && e.payload.value("stream", "") != stream) continue;
            out.push_back(e.payload["line"].get<std::string>());
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    std::map<std::pair<std::string, std::string>, std::size_t> counts_;
};

// A fresh sink that is never destroyed, as the shell's lives as long as the program: output
// readers of a stopped server may still be finishing when its test, or the program, ends.
inline RecordingSink& lasting_sink() {
    static std::mutex mutex;
    static auto* sinks = std::make_unique<std::vector<std::unique_ptr<RecordingSink>>>().release();
    std::lock_guard lock(mutex);
    return *sinks->emplace_back(std::make_unique<RecordingSink>());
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
        std::ifstream in(std::string("/proc/") + entry->d_name + "/environ", std::ios::binary);
        std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
// exec or go away); returns the last count.
inline int wait_for_marked_processes(const std::string& marker, int wanted,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int n = count_marked_processes(marker);
    while (n != wanted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n = count_marked_processes(marker);
    }
    return n;
}

inline int wait_for_at_least_marked(const std::string& marker, int wanted,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int n = count_marked_processes(marker);
    while (n < wanted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n = count_marked_processes(marker);
    }
    return n;
}

inline int wait_for_no_marked_processes(const std::string& marker,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return wait_for_marked_processes(marker, 0, limit);
}

}  // namespace pelmora::testing
