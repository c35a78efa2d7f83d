// Runs a piece of the headless exit path in a forked child whose standard output and error
// are files, so the test can look at what it wrote and how it ended.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/temp_tree.h"

namespace pelmora::testing_support {

struct ChildOutcome {
    int code = -1;  // exit code, or 1000 + signal
    std::string out, err;
};

// `body` runs in the child; returning from it ends the child with 0.
inline ChildOutcome run_in_child(const std::function<void()>& body) {
    pelmora::testing::TempTree dir;
    auto out = dir.path() / "out", err = dir.path() / "err";
    pid_t pid = fork();
    if (pid == 0) {
        for (auto [path, target] : {std::pair{&out, 1}, std::pair{&err, 2}}) {
            int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(fd, target);
            close(fd);
        }
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status), pelmora::testing::read_all(out),
            pelmora::testing::read_all(err)};
}

}  // namespace pelmora::testing_support
