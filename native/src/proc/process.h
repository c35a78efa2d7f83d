// Starting child processes: the one way every program here starts another. A child is
// started by the process keeper (see keeper.h), a small helper forked when the program was
// still small, so a start never copies the running program. Each child gets a supervisor of
// its own that is the subreaper of everything the child starts: the whole tree, however its
// members regroup or detach, can be ended at once, and it is ended when its owner (a
// `Process`) goes away — also when the program dies without any clean-up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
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
    Pipe,     // a new pipe whose other end the `Process` holds
};

enum class ProcessGroup {
    NewGroup,    // its own process group (terminal signals are not its business)
    NewSession,  // its own session
};

struct ProcessOptions {
    // argv[0] is the program: a path with a slash is used as is, a bare name is looked up in
    // the PATH the child will see.
    std::vector<std::string> argv;
    // Working folder of the child; none means ours.
    std::optional<std::string> cwd;
    // Variables set on top of our environment (added or replacing ours); nothing else is
    // removed but the variables this program set for itself only (see child_env.h) and
    // those named in `env_removed`.
    std::map<std::string, std::string> env;
    std::vector<std::string> env_removed;
    StdioMode stdin_mode = StdioMode::Null;
    StdioMode stdout_mode = StdioMode::Pipe;
    StdioMode stderr_mode = StdioMode::Pipe;
    ProcessGroup group = ProcessGroup::NewGroup;
    // Further descriptors of ours the child gets under the given numbers (3 and up).
    std::map<int, int> extra_fds;
    // When the owner goes away while the child runs: this signal to the child first, and the
    // whole tree killed after `term_grace` at the latest. 0: the tree is killed at once.
    int term_signal = 0;
    std::chrono::milliseconds term_grace{0};
    // How long the keeper may take to say the child started (or why not); past it the start
    // fails with kStartTimedOutText and the child, should it start later, is ended.
    std::chrono::milliseconds start_within{30000};
};

inline constexpr const char* kStartTimedOutText =
    "il gestore dei processi di Pelmora non ha risposto in tempo: il comando non è stato avviato.";

// How a child ended.
struct ExitStatus {
    int code = 0;    // exit code, when `signal` is 0
    int signal = 0;  // the signal that ended it

    // As shells report it: the code, or 128 + the signal.
    int shell_code() const { return signal ? 128 + signal : code; }
};

// The owner of one started child. Discarding it ends the child's whole tree (and reaps it);
// `kill_tree`, `signal` and one `wait` may run on different threads at once.
class Process {
public:
    // Starts the child; it is running (its program executed) when this returns. The error
    // text is the system's ("<strerror> (os error N)"), for the caller's own message.
    static Result<Process> start(const ProcessOptions& options);

    Process() = default;
    Process(Process&&) noexcept = default;
    Process& operator=(Process&& other) noexcept;
    ~Process();

    pid_t pid() const { return pid_; }
    // False once the child's supervisor is gone (only when the program is ending).
    bool alive() const { return control_.valid() && !lost_; }

    // The pipe ends of the streams started with StdioMode::Pipe.
    UniqueFd stdin_fd;   // write end
    UniqueFd stdout_fd;  // read end
    UniqueFd stderr_fd;  // read end

    // Waits until the child has ended (at once when a wait saw it end already). None when its
    // supervisor is gone (the program is ending).
    std::optional<ExitStatus> wait();
    // The same, giving up after `limit` (none then, the child still running).
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
    // Kills every process of the tree, the descendants that left the group or session
    // included. The status of the child still comes through `wait`.
    void kill_tree();
    // Sends `sig` to the child alone.
    void signal(int sig);
    // Once the child has ended: what it left running may go on until the program ends,
    // instead of ending when this owner goes away.
    void release();

private:
    void send(char op, int value = 0);

    UniqueFd control_;  // to the child's supervisor
    pid_t pid_ = -1;
    bool lost_ = false;
    std::optional<ExitStatus> status_;
};

// Starts a program that must outlive this one (the update installer, the windowed program
// started from the desktop): its own session, not tied to us, reaped in the background.
Result<void> start_detached(const ProcessOptions& options);

}  // namespace pelmora
