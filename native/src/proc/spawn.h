// Starting child processes the way every child of this program starts: in a process group
// of its own, tied to our life by a death signal, with only the descriptors it is given.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace pelmora {

// What one standard stream of the child is connected to.
enum class StdioMode {
    Inherit,  // this program's own stream
    Null,     // /dev/null
    Pipe,     // a new pipe whose other end is returned in SpawnedChild
};

struct SpawnOptions {
    // argv[0] is the program: a path with a slash is used as is, a bare name is looked up in
    // the PATH the child will see.
    std::vector<std::string> argv;
    // Working folder of the child; none means ours.
    std::optional<std::string> cwd;
    // Variables set on top of our environment (added or replacing ours); nothing is removed.
    std::map<std::string, std::string> env;
    StdioMode stdin_mode = StdioMode::Null;
    StdioMode stdout_mode = StdioMode::Pipe;
    StdioMode stderr_mode = StdioMode::Pipe;
};

struct SpawnedChild {
    pid_t pid = -1;   // also the id of the child's own process group
    UniqueFd stdin_fd;   // write end, when stdin_mode is Pipe
    UniqueFd stdout_fd;  // read end, when stdout_mode is Pipe
    UniqueFd stderr_fd;  // read end, when stderr_mode is Pipe
};

// Starts the child; it is running (its program executed) when this returns. The error text is
// the system's error text ("<strerror> (os error N)"), for the caller to put in its own
// message. The child:
// - leads a new process group, so the whole tree can be killed at once;
// - gets SIGKILL when this program ends (the death signal follows the thread that forked it,
//   so every child is forked by one spawner thread that lives as long as the process);
// - holds no descriptor of ours other than its three standard streams;
// - starts with every signal at its default disposition and none blocked.
// The caller owns the pid: it must reap it (waitpid) once it no longer needs the id.
Result<SpawnedChild> spawn_child(const SpawnOptions& options);

}  // namespace pelmora
