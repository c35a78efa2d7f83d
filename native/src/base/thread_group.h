// Threads owned by the object whose state they use. Each runs one body given a stop token;
// the group's destructor (or `stop_and_join`) asks every body to stop and joins it, so no
// thread outlives what it reads. A body that may block on a descriptor also polls
// `stop_fd()`, which becomes readable when the group stops.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/unique_fd.h"

namespace pelmora {

// An eventfd that becomes readable, for good, once signalled: what a thread blocked on a
// descriptor polls beside it to learn that it should stop.
class StopFd {
public:
    StopFd();
    void signal();
    int get() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

class ThreadGroup {
public:
    ThreadGroup();
    ~ThreadGroup() { stop_and_join(); }
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // Runs `body` on a new thread of the group; false when no thread could start (the system
    // is out of threads) or the group has stopped. Threads that have ended are joined here.
    bool start(std::function<void(std::stop_token)> body);

    // Asks every body to stop: their stop tokens fire and `stop_fd()` becomes readable.
    // Later starts are refused.
    void request_stop();

    // `request_stop`, then joins every thread. Never called from a thread of the group.
    void stop_and_join();

    // Readable once the group stops (an eventfd that is never drained).
    int stop_fd() const { return stop_fd_.get(); }

    bool stopping() const { return stopping_.load(); }

private:
    struct Member {
        std::jthread thread;
        std::atomic<bool> ended{false};
    };
    void join_ended_locked();

    std::mutex mutex_;
    std::list<Member> members_;
    std::atomic<bool> stopping_{false};
    StopFd stop_fd_;
};

// Waits until `fd` is readable (or its peer hung up) or `stop_fd` is: true for `fd`, false
// when stopped. `stop_fd` below zero: waits for `fd` alone.
bool wait_readable(int fd, int stop_fd);

}  // namespace pelmora
