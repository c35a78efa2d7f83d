/*
 * Kills a child's process group and the child itself, and wraps that kill in a move-only handle
 * whose destructor, kill(), or move-assignment over a held group triggers it.
 */
#include "proc/process_group.h"

#include <signal.h>

#include <utility>

namespace pelmora {

void kill_process_tree(pid_t pid) {
    if (pid <= 0) return;  // never signal "every process" or our own group
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

ChildJob::ChildJob(ChildJob&& other) noexcept
    : has_job_(std::exchange(other.has_job_, false)), pid_(other.pid_) {}

ChildJob& ChildJob::operator=(ChildJob&& other) noexcept {
    if (this != &other) {
        // Replacing a held group ends it first, just as discarding the handle would.
        if (has_job_) kill_process_tree(pid_);
        has_job_ = std::exchange(other.has_job_, false);
        pid_ = other.pid_;
    }
    return *this;
}

ChildJob::~ChildJob() {
    if (has_job_) kill_process_tree(pid_);
}

void ChildJob::kill() {
    has_job_ = false;
    kill_process_tree(pid_);
}

}  // namespace pelmora
