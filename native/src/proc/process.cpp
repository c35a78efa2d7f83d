#include "proc/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "base/os_error.h"
#include "base/thread_group.h"
#include "proc/child_env.h"
#include "proc/keeper.h"
#include "proc/spawn_plan.h"

namespace pelmora {

namespace {

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it holds a slash, else the first match on the PATH the
// child will see (the current folder is never searched).
Result<std::string> resolve_program(const std::string& name, const std::vector<std::string>& env) {
    if (name.find('/') != std::string::npos) return name;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const std::string& entry : env) {
        if (entry.starts_with("PATH=")) path = entry.substr(5);
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate = dir + "/" + name;
            if (is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return make_error(os_error_text(ENOENT));
}

Result<void> check_options(const ProcessOptions& options) {
    if (options.argv.empty()) return make_error(os_error_text(EINVAL));
    const Error nul = make_error("nul byte found in provided data");
    for (const std::string& arg : options.argv) {
        if (has_nul(arg)) return nul;
    }
    for (const auto& [name, value] : options.env) {
        if (has_nul(name) || has_nul(value) || name.empty() || name.find('=') != std::string::npos) return nul;
    }
    if (options.cwd && has_nul(*options.cwd)) return nul;
    for (const auto& [target, source] : options.extra_fds) {
        if (target < 3 || target >= 64 || source < 0) return make_error(os_error_text(EBADF));
    }
    return {};
}

// The program, its arguments and environment as the child gets them.
Result<SpawnPlan> plan_for(const ProcessOptions& options) {
    PELMORA_TRY_VOID(check_options(options));
    SpawnPlan plan;
    plan.argv = options.argv;
    plan.envp = child_environment(options.env, options.env_removed);
    plan.program = PELMORA_TRY(resolve_program(options.argv.front(), plan.envp));
    plan.cwd = options.cwd;
    plan.new_session = options.group == ProcessGroup::NewSession;
    plan.term_signal = options.term_signal;
    plan.term_grace_ms = static_cast<std::int32_t>(options.term_grace.count());
    return plan;
}

struct StdioEnds {
    UniqueFd child_side;   // what the child gets (none: our own stream)
    UniqueFd parent_side;  // what we keep (Pipe only)
};

Result<StdioEnds> open_stdio(StdioMode mode, bool child_reads) {
    StdioEnds ends;
    if (mode == StdioMode::Null) {
        int fd = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) return make_error(last_os_error_text());
        ends.child_side.reset(fd);
    } else if (mode == StdioMode::Pipe) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return make_error(last_os_error_text());
        ends.child_side.reset(child_reads ? fds[0] : fds[1]);
        ends.parent_side.reset(child_reads ? fds[1] : fds[0]);
    }
    return ends;
}

Result<UniqueFd> plan_file(const SpawnPlan& plan) {
    UniqueFd fd(::memfd_create("pelmora-spawn", MFD_CLOEXEC));
    if (!fd) return make_error(last_os_error_text());
    std::string bytes = encode_plan(plan);
    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return make_error(last_os_error_text());
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd;
}

std::optional<ControlMessage> receive(int fd) {
    ControlMessage m;
    for (;;) {
        ssize_t n = ::recv(fd, &m, sizeof m, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof m)) return std::nullopt;
        return m;
    }
}

// The answer to a start request, waited for at most `within`: none when the peer went away.
struct StartAnswer {
    std::optional<ControlMessage> message;
    bool timed_out = false;
};

StartAnswer receive_start(int fd, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        int n = ::poll(&ready, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return {.timed_out = true};
        return {.message = receive(fd)};
    }
}

ExitStatus status_of(int raw) {
    if (WIFSIGNALED(raw)) return {.code = 0, .signal = WTERMSIG(raw)};
    return {.code = WEXITSTATUS(raw), .signal = 0};
}

}  // namespace

Result<Process> Process::start(const ProcessOptions& options) {
    SpawnPlan plan = PELMORA_TRY(plan_for(options));
    StdioEnds in = PELMORA_TRY(open_stdio(options.stdin_mode, true));
    StdioEnds out = PELMORA_TRY(open_stdio(options.stdout_mode, false));
    StdioEnds err = PELMORA_TRY(open_stdio(options.stderr_mode, false));
    std::vector<int> fds{-1, -1};
    const StdioEnds* streams[3] = {&in, &out, &err};
    for (int i = 0; i < 3; ++i) {
        fds.push_back(streams[i]->child_side ? streams[i]->child_side.get() : i);
        plan.fd_targets.push_back(i);
    }
    for (const auto& [target, source] : options.extra_fds) {
        fds.push_back(source);
        plan.fd_targets.push_back(target);
    }
    UniqueFd plan_fd = PELMORA_TRY(plan_file(plan));
    fds[1] = plan_fd.get();

    // A supervisor made ahead of need takes the request at once; one that is gone (killed
    // behind our back) leaves it to the keeper.
    UniqueFd ours = take_ready_supervisor();
    std::optional<ControlMessage> first;
    bool timed_out = false;
    auto await_answer = [&] {
        StartAnswer answer = receive_start(ours.get(), options.start_within);
        first = answer.message;
        timed_out = answer.timed_out;
    };
    if (ours && hand_to_supervisor(ours.get(), std::span(fds).subspan(1))) await_answer();
    // A request the keeper took with it when it died is sent once more to its replacement.
    for (int attempt = 0; attempt < 2 && !first && !timed_out; ++attempt) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return make_error(last_os_error_text());
        ours.reset(sv[0]);
        UniqueFd theirs(sv[1]);
        fds[0] = theirs.get();
        PELMORA_TRY_VOID(send_to_keeper(fds));
        theirs.reset();
        await_answer();
        if (!first && !timed_out && !replace_keeper_if_gone()) break;
    }
    if (!first || first->op != ControlOp::Started) {
        // Closing our end (as `ours` goes) ends the child should the late start still come.
        ours.reset();
        // No child starts now: a good moment to make the next supervisor.
        prepare_ready_supervisor();
        if (timed_out) return make_error(kStartTimedOutText);
        if (!first) return make_error(os_error_text(EAGAIN));
        if (first->op == ControlOp::Failed) return make_error(os_error_text(first->value));
        return make_error(os_error_text(EPROTO));
    }

    Process process;
    process.control_ = std::move(ours);
    process.pid_ = first->value;
    process.stdin_fd = std::move(in.parent_side);
    process.stdout_fd = std::move(out.parent_side);
    process.stderr_fd = std::move(err.parent_side);
    return process;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        if (control_) prepare_ready_supervisor();
        control_ = std::move(other.control_);  // closing ours ends our tree
        pid_ = std::exchange(other.pid_, -1);
        lost_ = other.lost_;
        status_ = other.status_;
        stdin_fd = std::move(other.stdin_fd);
        stdout_fd = std::move(other.stdout_fd);
        stderr_fd = std::move(other.stderr_fd);
    }
    return *this;
}

// Closing the control socket ends the tree. The next start's supervisor is made now, when
// making it cannot slow a child that is starting.
Process::~Process() {
    if (control_) prepare_ready_supervisor();
}

std::optional<ExitStatus> Process::wait() {
    if (status_ || !control_) return status_;
    while (auto m = receive(control_.get())) {
        if (m->op == ControlOp::Exited) return status_ = status_of(m->value);
    }
    lost_ = true;
    return std::nullopt;
}

std::optional<ExitStatus> Process::wait_for(std::chrono::milliseconds limit) {
    if (status_ || !control_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return std::nullopt;
        pollfd p{control_.get(), POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        auto m = receive(control_.get());
        if (!m) {
            lost_ = true;
            return std::nullopt;
        }
        if (m->op == ControlOp::Exited) return status_ = status_of(m->value);
    }
}

void Process::send(char op, int value) {
    if (!control_) return;
    ControlMessage m{static_cast<ControlOp>(op), value};
    ::send(control_.get(), &m, sizeof m, MSG_NOSIGNAL);
}

void Process::kill_tree() { send(static_cast<char>(ControlOp::Kill)); }

void Process::signal(int sig) { send(static_cast<char>(ControlOp::Signal), sig); }

void Process::release() { send(static_cast<char>(ControlOp::Release)); }

namespace {

// The reapers of detached children, joined when the program ends: a child still running
// then is left to the system.
ThreadGroup& detached_reapers() {
    static ThreadGroup reapers;
    return reapers;
}

// Waits for the child to end, or for the program to (the reapers stopping), and reaps it.
void reap_detached(pid_t pid) {
    UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    int stop_fd = detached_reapers().stop_fd();
    for (;;) {
        if (ended) {
            if (!wait_readable(ended.get(), stop_fd)) return;
        } else {
            // No pidfd (an older kernel): look a few times a second.
            pollfd stop{.fd = stop_fd, .events = POLLIN, .revents = 0};
            if (::poll(&stop, 1, 200) > 0) return;
        }
        pid_t reaped = ::waitpid(pid, nullptr, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno != EINTR)) return;
    }
}

}  // namespace

Result<void> start_detached(const ProcessOptions& options) {
    SpawnPlan plan = PELMORA_TRY(plan_for(options));
    StdioEnds in =
        PELMORA_TRY(open_stdio(options.stdin_mode == StdioMode::Pipe ? StdioMode::Null : options.stdin_mode, true));
    StdioEnds out =
        PELMORA_TRY(open_stdio(options.stdout_mode == StdioMode::Pipe ? StdioMode::Null : options.stdout_mode, false));
    StdioEnds err =
        PELMORA_TRY(open_stdio(options.stderr_mode == StdioMode::Pipe ? StdioMode::Null : options.stderr_mode, false));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const StdioEnds* streams[3] = {&in, &out, &err};
    for (int i = 0; i < 3; ++i) {
        if (streams[i]->child_side) posix_spawn_file_actions_adddup2(&actions, streams[i]->child_side.get(), i);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (plan.cwd) posix_spawn_file_actions_addchdir_np(&actions, plan.cwd->c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    std::vector<char*> argv, envp;
    for (auto& a : plan.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : plan.envp) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    int rc = ::posix_spawn(&pid, plan.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return make_error(os_error_text(rc));
    // Without a thread to reap it, it stays a zombie until we end, which is soon for the
    // callers (a launcher that only starts the window, an updater that exits next).
    (void)detached_reapers().start([pid](std::stop_token) { reap_detached(pid); });
    return {};
}

}  // namespace pelmora
