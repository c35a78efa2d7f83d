#include "launcher/launcher_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>

#include "base/os_error.h"
#include "base/thread_group.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "launcher/prompt_decoding.h"
#include "proc/keeper.h"
#include "proc/process.h"

namespace pelmora {

namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 50ms;
constexpr auto kGrace = 5s;
// A launcher killed outright: the time the program gets to end its run as on a stop, its
// private X server included (killed with it, the server would leave its socket in /tmp).
constexpr auto kOwnerGoneGrace = 2s;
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

// Everything up to the end of `fd`, but never more than `limit` + 1 bytes (so a longer
// source shows as one byte over); the error is the system's text.
Result<std::string> read_to_end(int fd, std::size_t limit) {
    std::string bytes;
    char chunk[65536];
    while (bytes.size() <= limit) {
        ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit + 1 - bytes.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(last_os_error_text());
        }
        if (n == 0) return bytes;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

// Copies one output pipe of the child to our own stream, chunk by chunk as it comes.
// A failed write drops that chunk and reading goes on, so the child never stalls.
void relay_child_output(UniqueFd pipe, bool to_stderr, int stop_fd) {
    char buffer[kRelayChunk];
    for (;;) {
        if (!wait_readable(pipe.get(), stop_fd)) return;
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
    auto started = start_detached({.argv = {*path},
                                   .stdin_mode = StdioMode::Null,
                                   .stdout_mode = StdioMode::Null,
                                   .stderr_mode = StdioMode::Null});
    return started ? 0 : 1;
}

// Closes the child's input, gives it the grace period to end by itself, then ends its tree.
int interrupt_child(Process& child) {
    child.stdin_fd.reset();
    if (child.wait_for(kGrace)) return 130;
    child.kill_tree();
    child.wait();
    return 130;
}

int run_headless(Job job) {
    install_stop_handler();
    auto gui = locate_gui_executable();
    if (!gui) {
        print_failure(gui.message());
        return 1;
    }
    // Its own process group (Ctrl+C reaches only the launcher) and tied to the launcher's life.
    auto started = Process::start({.argv = {*gui, "--headless"},
                                   .stdin_mode = StdioMode::Pipe,
                                   .stdout_mode = StdioMode::Pipe,
                                   .stderr_mode = StdioMode::Pipe,
                                   .term_signal = SIGTERM,
                                   .term_grace = kOwnerGoneGrace});
    if (!started) {
        print_failure("impossibile avviare Pelmora: " + started.message());
        return 1;
    }
    Process child = std::move(*started);
    std::string line = serialize_job(job) + "\n";
    if (!write_all(child.stdin_fd.get(), line)) {
        std::string reason = last_os_error_text();
        print_failure("impossibile passare il compito a Pelmora: " + reason);
        return 1;  // the child's tree ends with its owner
    }
    // The relays end with the child's output; when the child cannot be waited for, they are
    // stopped instead.
    auto relay = [](UniqueFd pipe, bool to_stderr) {
        return std::jthread([pipe = std::move(pipe), to_stderr, stopped = StopFd()](std::stop_token stop) mutable {
            std::stop_callback wake(stop, [&] { stopped.signal(); });
            relay_child_output(std::move(pipe), to_stderr, stopped.get());
        });
    };
    std::jthread out_relay = relay(std::move(child.stdout_fd), false);
    std::jthread err_relay = relay(std::move(child.stderr_fd), true);

    int result = 0;
    for (;;) {
        if (auto status = child.wait_for(kPoll)) {
            result = status->shell_code();
            break;
        }
        if (!child.alive()) {
            print_failure("impossibile attendere Pelmora");
            return 1;  // the relays are stopped and joined on the way out
        }
        if (interrupted.load()) {
            result = interrupt_child(child);
            break;
        }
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
        auto bytes =
            fd ? read_to_end(fd.get(), kMaxPromptBytes) : Result<std::string>(make_error(last_os_error_text()));
        if (!bytes)
            return make_error("impossibile leggere il file del prompt «" + file->path + "»: " + bytes.message());
        if (bytes->size() > kMaxPromptBytes)
            return make_error("il file del prompt «" + file->path + "» supera il limite di 4 MiB.");
        return decode_prompt_bytes(*bytes);
    }
    auto bytes = read_to_end(STDIN_FILENO, kMaxPromptBytes);
    if (!bytes) return make_error("impossibile leggere il prompt da stdin: " + bytes.message());
    if (bytes->size() > kMaxPromptBytes) return make_error("il prompt da stdin supera il limite di 4 MiB.");
    return decode_prompt_bytes(*bytes);
}

Job job_for_run(const LauncherRun& run, std::string prompt, std::string cwd) {
    return {.kind = JobKind::Run,
            .prompt = std::move(prompt),
            .cwd = std::move(cwd),
            .yes = run.yes,
            .maxTurns = run.maxTurns,
            .ask = false,
            .timeout = 0};
}

Job job_for_telegram(const LauncherTelegram& telegram, std::string prompt, std::string cwd) {
    return {.kind = JobKind::Telegram,
            .prompt = std::move(prompt),
            .cwd = std::move(cwd),
            .yes = false,
            .maxTurns = 0,
            .ask = telegram.ask,
            .timeout = telegram.timeout};
}

int launcher_main(const std::vector<std::string>& args) {
    ensure_standard_fds_open();
    start_process_keeper();  // while this program is one small thread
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
    // The page takes the folder as JSON text, which is UTF-8: any other spelling of a name
    // that is not would be another folder (a look-alike one may even exist).
    if (!is_valid_utf8(*cwd)) {
        print_failure("la cartella corrente «" + utf8_escaped(*cwd) +
                      "» ha un nome che non è UTF-8 valido e Pelmora non può lavorarci; rinominala o avvia il "
                      "comando da un'altra cartella.");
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
    Job job = run ? job_for_run(*run, std::move(*text), std::move(*cwd))
                  : job_for_telegram(*telegram, std::move(*text), std::move(*cwd));
    return run_headless(std::move(job));
}

}  // namespace pelmora
