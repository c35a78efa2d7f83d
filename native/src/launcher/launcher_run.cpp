#include "launcher/launcher_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "launcher/prompt_decoding.h"

namespace pelmora {

namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 50ms;
constexpr auto kGrace = 5s;
constexpr std::size_t kRelayChunk = 8192;

// Set by the signal handler (Ctrl+C, terminal closed, asked to stop); read by the wait loop.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

std::mutex stdout_lock;
std::mutex stderr_lock;

// Writes everything or fails; the caller decides whether a failure matters.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void write_stdout(std::string_view bytes) {
    std::lock_guard guard(stdout_lock);
    write_all(STDOUT_FILENO, bytes);
}

void write_stderr(std::string_view bytes) {
    std::lock_guard guard(stderr_lock);
    write_all(STDERR_FILENO, bytes);
}

void print_failure(std::string_view message) { write_stderr("pelmora: " + std::string(message) + "\n"); }

void on_stop_signal(int) { interrupted.store(true); }

// Ctrl+C, a closed terminal and a polite kill all ask the running task to stop.
void install_stop_handler() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

// A closed standard descriptor would be handed out again by the next pipe and break the
// child's set-up; the null device takes its place.
void ensure_standard_fds_open() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

// Started from the desktop rather than typed in a terminal: no controlling terminal, and
// standard output neither a terminal nor a file or pipe someone reads.
bool started_outside_terminal() {
    int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
        ::close(tty);
        return false;
    }
    if (isatty(STDOUT_FILENO)) return false;
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0) return true;
    return S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode);
}

Result<std::string> current_folder() {
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size())) {
            buffer.resize(std::char_traits<char>::length(buffer.c_str()));
            return buffer;
        }
        if (errno != ERANGE) return make_error(last_os_error_text());
        buffer.resize(buffer.size() * 2);
    }
}

// Everything up to the end of `fd`; the error is the system's text.
Result<std::string> read_to_end(int fd) {
    std::string bytes;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(last_os_error_text());
        }
        if (n == 0) return bytes;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

struct ChildProcess {
    pid_t pid = -1;
    bool reaped = false;
    UniqueFd stdin_write;
    UniqueFd stdout_read;
    UniqueFd stderr_read;
};

enum class ChildIo { Pipes, Detached };

struct SpawnOptions {
    const std::string& program;
    const char* argument;  // the one argument, or null for none
    ChildIo io;
};

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const SpawnOptions& options, pid_t parent, int in, int out, int err, int report) {
    if (options.io == ChildIo::Pipes) {
        // Its own process group (Ctrl+C reaches only the launcher) and tied to the launcher's life.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
    } else {
        setsid();
    }
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char* argv[] = {const_cast<char*>(options.program.c_str()), const_cast<char*>(options.argument), nullptr};
    execv(options.program.c_str(), argv);
    int code = errno;
    (void)!::write(report, &code, sizeof code);
    _exit(127);
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

// Starts the program; the error is the system's text. Every descriptor of ours is
// close-on-exec, so the child holds only its three ends.
Result<ChildProcess> spawn(const SpawnOptions& options) {
    ChildProcess child;
    UniqueFd in_read, out_write, err_write, report_read, report_write;
    if (options.io == ChildIo::Pipes) {
        if (!make_pipe(in_read, child.stdin_write) || !make_pipe(child.stdout_read, out_write) ||
            !make_pipe(child.stderr_read, err_write)) {
            return make_error(last_os_error_text());
        }
    } else {
        in_read.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!in_read) return make_error(last_os_error_text());
    }
    if (!make_pipe(report_read, report_write)) return make_error(last_os_error_text());
    int in = in_read.get();
    int out = out_write ? out_write.get() : in;
    int err = err_write ? err_write.get() : in;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return make_error(last_os_error_text());
    if (pid == 0) exec_child(options, parent, in, out, err, report_write.get());
    child.pid = pid;
    report_write.reset();
    int code = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof code)) {
        waitpid(pid, nullptr, 0);
        return make_error(os_error_text(code));
    }
    return child;
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

enum class Poll { Running, Ended, Failed };

Poll poll_child(ChildProcess& child, int& code) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(child.pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Poll::Failed;
    if (r == 0) return Poll::Running;
    child.reaped = true;
    code = exit_code_of(status);
    return Poll::Ended;
}

// Copies one output pipe of the child to our own stream, chunk by chunk as it comes.
// A failed write drops that chunk and reading goes on, so the child never stalls.
void relay_child_output(UniqueFd pipe, bool to_stderr) {
    char buffer[kRelayChunk];
    for (;;) {
        ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        if (to_stderr) write_stderr(chunk);
        else write_stdout(chunk);
    }
}

// Started from the desktop with no arguments: the windowed program on its own, detached.
int start_gui_plainly() {
    auto path = locate_gui_executable();
    if (!path) return 1;
    auto child = spawn({.program = *path, .argument = nullptr, .io = ChildIo::Detached});
    return child ? 0 : 1;
}

// Closes the child's input, gives it the grace period to end by itself, then ends its group.
void interrupt_child(ChildProcess& child) {
    child.stdin_write.reset();
    auto deadline = std::chrono::steady_clock::now() + kGrace;
    int ignored = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (poll_child(child, ignored) != Poll::Running) break;
        std::this_thread::sleep_for(kPoll);
    }
    if (!child.reaped) {
        kill(-child.pid, SIGKILL);
        int status = 0;
        while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
        child.reaped = true;
    }
}

int run_headless(Job job) {
    install_stop_handler();
    auto gui = locate_gui_executable();
    if (!gui) {
        print_failure(gui.message());
        return 1;
    }
    auto started = spawn({.program = *gui, .argument = "--headless", .io = ChildIo::Pipes});
    if (!started) {
        print_failure("impossibile avviare Pelmora: " + started.message());
        return 1;
    }
    ChildProcess child = std::move(*started);
    std::string line = serialize_job(job) + "\n";
    if (!write_all(child.stdin_write.get(), line)) {
        std::string reason = last_os_error_text();
        child.stdin_write.reset();
        print_failure("impossibile passare il compito a Pelmora: " + reason);
        return 1;  // the child dies with us (death signal)
    }
    std::thread out_relay(relay_child_output, std::move(child.stdout_read), false);
    std::thread err_relay(relay_child_output, std::move(child.stderr_read), true);

    int result = 0;
    for (;;) {
        Poll state = poll_child(child, result);
        if (state == Poll::Ended) break;
        if (state == Poll::Failed) {
            std::string reason = last_os_error_text();
            out_relay.detach();
            err_relay.detach();
            child.stdin_write.reset();
            print_failure(reason);
            return 1;
        }
        if (interrupted.load()) {
            interrupt_child(child);
            result = 130;
            break;
        }
        std::this_thread::sleep_for(kPoll);
    }
    out_relay.join();
    err_relay.join();
    return result;
}

}  // namespace

std::vector<std::string> collect_args(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(utf8_lossy(argv[i]));
    return args;
}

Result<std::string> locate_gui_executable() {
    std::string self(PATH_MAX, '\0');
    ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    if (n < 0) return make_error(last_os_error_text());
    self.resize(static_cast<std::size_t>(n));
    std::string path = self.substr(0, self.rfind('/') + 1) + "pelmora-gui";
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    return make_error("non trovo " + path + " accanto a pelmora: reinstalla Pelmora.");
}

Result<std::string> read_prompt_text(const PromptSource& source) {
    if (auto* text = std::get_if<PromptText>(&source)) return text->text;
    if (auto* file = std::get_if<PromptFile>(&source)) {
        // A relative path is taken inside the current folder, as the system resolves it.
        UniqueFd fd(::open(file->path.c_str(), O_RDONLY | O_CLOEXEC));
        auto bytes = fd ? read_to_end(fd.get()) : Result<std::string>(make_error(last_os_error_text()));
        if (!bytes) return make_error("impossibile leggere il file del prompt «" + file->path + "»: " + bytes.message());
        return decode_prompt_bytes(*bytes);
    }
    auto bytes = read_to_end(STDIN_FILENO);
    if (!bytes) return make_error("impossibile leggere il prompt da stdin: " + bytes.message());
    return decode_prompt_bytes(*bytes);
}

Job job_for_run(const LauncherRun& run, std::string prompt, std::string cwd) {
    return {.kind = JobKind::Run, .prompt = std::move(prompt), .cwd = std::move(cwd), .yes = run.yes,
            .maxTurns = run.maxTurns, .ask = false, .timeout = 0};
}

Job job_for_telegram(const LauncherTelegram& telegram, std::string prompt, std::string cwd) {
    return {.kind = JobKind::Telegram, .prompt = std::move(prompt), .cwd = std::move(cwd), .yes = false,
            .maxTurns = 0, .ask = telegram.ask, .timeout = telegram.timeout};
}

int launcher_main(const std::vector<std::string>& args) {
    ensure_standard_fds_open();
    if (args.empty() && started_outside_terminal()) return start_gui_plainly();

    LauncherCommand command = parse_launcher_args(args);
    if (std::holds_alternative<LauncherHelp>(command)) {
        write_stdout(std::string(USAGE_TEXT) + "\n");
        return 0;
    }
    if (std::holds_alternative<LauncherVersion>(command)) {
        write_stdout(VERSION_LINE);
        return 0;
    }
    if (auto* usage = std::get_if<LauncherUsageError>(&command)) {
        write_stderr("pelmora: " + usage->message + "\n\n" + std::string(USAGE_TEXT) + "\n");
        return 2;
    }

    auto cwd = current_folder();
    if (!cwd) {
        print_failure("cartella corrente non disponibile: " + cwd.message());
        return 1;
    }
    const auto* run = std::get_if<LauncherRun>(&command);
    const auto* telegram = std::get_if<LauncherTelegram>(&command);
    auto text = read_prompt_text(run ? run->source : telegram->source);
    if (!text) {
        print_failure(text.message());
        return 2;
    }
    if (trim_white_space(*text).empty()) {
        print_failure("il testo è vuoto.");
        return 2;
    }
    std::string folder = utf8_lossy(*cwd);
    Job job = run ? job_for_run(*run, std::move(*text), std::move(folder))
                  : job_for_telegram(*telegram, std::move(*text), std::move(folder));
    return run_headless(std::move(job));
}

}  // namespace pelmora
