#include "proc/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/os_error.h"

extern char** environ;

namespace pelmora {

namespace {

// Forks every child of the program. PR_SET_PDEATHSIG fires when the *thread* that forked a
// child ends, so forking from short-lived workers would kill children early; this thread
// lives until the process ends.
class SpawnerThread {
public:
    static SpawnerThread& instance() {
        // The thread keeps its own reference, so the queue outlives static destruction.
        static std::shared_ptr<SpawnerThread> shared = start();
        return *shared;
    }

    void run(std::function<void()> task) {
        std::packaged_task<void()> packaged(std::move(task));
        auto done = packaged.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(packaged));
        }
        wake_.notify_one();
        done.get();
    }

private:
    static std::shared_ptr<SpawnerThread> start() {
        auto self = std::make_shared<SpawnerThread>();
        std::thread([self] { self->loop(); }).detach();
        return self;
    }

    void loop() {
        // Signals meant for the program go to its other threads; children reset their mask.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            std::packaged_task<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<void()>> queue_;
};

// Everything the forked child needs, prepared before the fork: after it only
// async-signal-safe calls are allowed.
struct ChildPlan {
    std::string program;
    std::vector<std::string> argv_storage;
    std::vector<std::string> env_storage;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::optional<std::string> cwd;
    int stdio_source[3] = {-1, -1, -1};  // -1: leave the inherited stream
    int max_fd = 1024;
    pid_t parent = 0;
};

std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        std::string name(text.substr(0, eq));
        if (!overrides.contains(name)) env.emplace_back(text);
    }
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    return env;
}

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

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Moves `fd` above the standard streams so that placing one stream cannot overwrite the
// source of another.
Result<void> lift_above_stdio(UniqueFd& fd) {
    if (!fd || fd.get() > 2) return {};
    int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) return make_error(last_os_error_text());
    fd.reset(lifted);
    return {};
}

[[noreturn]] void child_fail(int report_fd) {
    int err = errno;
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void run_child(const ChildPlan& plan, int report_fd) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // KILL/STOP refuse; fine

    if (::setpgid(0, 0) != 0) child_fail(report_fd);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd);
    // The spawner thread cannot have ended (it is running this fork), but the program may be
    // exiting: then end with it.
    if (::getppid() != plan.parent) ::_exit(127);

    for (int target = 0; target < 3; ++target) {
        int source = plan.stdio_source[target];
        if (source >= 0 && ::dup2(source, target) < 0) child_fail(report_fd);
    }
    // Whatever descriptor this process holds beyond the three streams (ours, GTK's, another
    // thread's) must not reach the program.
    if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
        for (int fd = 3; fd < plan.max_fd; ++fd) {
            if (fd != report_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    if (plan.cwd && ::chdir(plan.cwd->c_str()) != 0) child_fail(report_fd);
    ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    child_fail(report_fd);
}

// Forks and executes; the child's own failure before or at execve comes back as its errno.
Result<pid_t> fork_and_exec(const ChildPlan& plan) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return make_error(last_os_error_text());
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);
    pid_t pid = ::fork();
    if (pid < 0) return make_error(last_os_error_text());
    if (pid == 0) run_child(plan, report_write.get());
    report_write.reset();
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return pid;  // the report pipe closed on exec
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return make_error(os_error_text(child_errno));
}

struct StdioEnds {
    UniqueFd child_side;   // what the child gets as its stream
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
    PELMORA_TRY_VOID(lift_above_stdio(ends.child_side));
    return ends;
}

}  // namespace

Result<SpawnedChild> spawn_child(const SpawnOptions& options) {
    if (options.argv.empty()) return make_error(os_error_text(EINVAL));
    for (const std::string& arg : options.argv) {
        if (has_nul(arg)) return make_error("nul byte found in provided data");
    }
    for (const auto& [name, value] : options.env) {
        if (has_nul(name) || has_nul(value) || name.empty() || name.find('=') != std::string::npos)
            return make_error("nul byte found in provided data");
    }
    if (options.cwd && has_nul(*options.cwd)) return make_error("nul byte found in provided data");

    ChildPlan plan;
    plan.argv_storage = options.argv;
    plan.env_storage = child_environment(options.env);
    plan.program = PELMORA_TRY(resolve_program(options.argv.front(), plan.env_storage));
    for (std::string& arg : plan.argv_storage) plan.argv.push_back(arg.data());
    plan.argv.push_back(nullptr);
    for (std::string& entry : plan.env_storage) plan.envp.push_back(entry.data());
    plan.envp.push_back(nullptr);
    plan.cwd = options.cwd;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        plan.max_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));

    StdioEnds in = PELMORA_TRY(open_stdio(options.stdin_mode, true));
    StdioEnds out = PELMORA_TRY(open_stdio(options.stdout_mode, false));
    StdioEnds err = PELMORA_TRY(open_stdio(options.stderr_mode, false));
    plan.stdio_source[0] = in.child_side.get();
    plan.stdio_source[1] = out.child_side.get();
    plan.stdio_source[2] = err.child_side.get();

    std::optional<Result<pid_t>> started;
    SpawnerThread::instance().run([&] {
        plan.parent = ::getpid();
        started.emplace(fork_and_exec(plan));
    });
    if (!started->ok()) return started->take_error();

    SpawnedChild child;
    child.pid = started->value();
    child.stdin_fd = std::move(in.parent_side);
    child.stdout_fd = std::move(out.parent_side);
    child.stderr_fd = std::move(err.parent_side);
    return child;
}

}  // namespace pelmora
