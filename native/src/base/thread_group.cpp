/*
 * Runs and reaps the threads of a ThreadGroup and waits on a descriptor beside its stop eventfd.
 * `start` adds a Member to a std::list under the mutex, and each thread flags its own `ended` when
 * its body returns. The next `start` joins and erases flagged members. `stop_and_join` flips
 * `stopping_` once, fires the eventfd and every stop token, then takes the whole list and joins it
 * outside the lock.
 */
#include "base/thread_group.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace pelmora {

StopFd::StopFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopFd::signal() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd_.get(), &one, sizeof one);
}

ThreadGroup::ThreadGroup() = default;

bool ThreadGroup::start(std::function<void(std::stop_token)> body) {
    std::lock_guard lock(mutex_);
    if (stopping_.load()) return false;
    join_ended_locked();
    Member& member = members_.emplace_back();
    try {
        // `member` is a list element, so the reference stays valid while other members are erased.
        // `ended` is set only after the body returns, which tells join_ended_locked that the join
        // will not block.
        member.thread = std::jthread([&member, body = std::move(body)](std::stop_token stop) {
            body(stop);
            member.ended.store(true);
        });
    } catch (const std::system_error&) {
        members_.pop_back();
        return false;
    }
    return true;
}

void ThreadGroup::join_ended_locked() {
    for (auto it = members_.begin(); it != members_.end();) {
        if (it->ended.load()) {
            it->thread.join();
            it = members_.erase(it);
        } else {
            ++it;
        }
    }
}

void ThreadGroup::request_stop() {
    std::lock_guard lock(mutex_);
    if (stopping_.exchange(true)) return;
    stop_fd_.signal();
    for (Member& member : members_) member.thread.request_stop();
}

void ThreadGroup::stop_and_join() {
    request_stop();
    // Threads of the group may still start others (refused now) while these are joined.
    std::list<Member> taken;
    {
        std::lock_guard lock(mutex_);
        // Joining happens outside the lock, so a member still inside `start` can take the mutex,
        // see `stopping_` and return.
        taken.splice(taken.end(), members_);
    }
    for (Member& member : taken) {
        if (member.thread.joinable()) member.thread.join();
    }
}

bool wait_readable(int fd, int stop_fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        // There is no timeout, so only readiness ends the wait; EINTR is retried.
        int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return true;  // let the caller's read report the failure
        if (stop_fd >= 0 && fds[1].revents != 0) return false;
        if (fds[0].revents != 0) return true;
    }
}

}  // namespace pelmora
