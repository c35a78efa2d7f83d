// Ending a child together with everything it started, and the kill handle of a child that
// must not outlive us.
#pragma once

#include <sys/types.h>

namespace pelmora {

// Sends SIGKILL to the process group led by `pid` (every child of ours leads its own group),
// and to `pid` itself in case it left the group. Failures (already ended) are ignored.
void kill_process_tree(pid_t pid);

// The kill handle of one started child: while it holds the child's group, discarding it
// kills that group (a kill-on-close handle).
class ChildJob {
public:
    ChildJob() = default;
    explicit ChildJob(pid_t pid) : has_job_(pid > 0), pid_(pid) {}
    ChildJob(const ChildJob&) = delete;
    ChildJob& operator=(const ChildJob&) = delete;
    ChildJob(ChildJob&& other) noexcept;
    ChildJob& operator=(ChildJob&& other) noexcept;
    ~ChildJob();

    bool has_job() const { return has_job_; }
    pid_t pid() const { return pid_; }

    // Kills the child's whole tree. The handle no longer holds the group afterwards; a later
    // call kills by pid again.
    void kill();

private:
    bool has_job_ = false;
    pid_t pid_ = -1;
};

}  // namespace pelmora
