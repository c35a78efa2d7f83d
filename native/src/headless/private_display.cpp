/*
 * Starts a private Xvfb for a run without a display. It writes a one-entry authority file with a
 * random cookie into a fresh 0700 folder, launches Xvfb with that file and a pipe as its display
 * descriptor, reads back the display number, and sets DISPLAY and XAUTHORITY. The started process
 * and the folder sit in one locked `server` record. `stop_private_display`, registered once with
 * atexit, removes only the folder, while `terminate_private_display` also ends the process. Every
 * failure during start removes the folder it created.
 */
#include "headless/private_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "headless/headless_folders.h"
#include "proc/process.h"

namespace pelmora {

namespace {

using namespace std::chrono_literals;

// The whole time allowed for the display number, shared by every poll in `read_display_number`.
constexpr auto kStartLimit = 15s;
// How long `end_server` waits after SIGTERM before killing the process tree.
constexpr auto kStopGrace = 2s;
// When the program ends without stopping it: the time it gets to remove its lock file.
constexpr auto kExitGrace = 300ms;

struct Server {
    std::mutex lock;
    Process process;     // ended with this program: politely first, so it removes its lock file
    std::string folder;  // private folder holding the cookie file
};

Server server;

// One entry of an X authority file that matches any host and display: family "wild",
// empty address and display number, MIT-MAGIC-COOKIE-1 with `cookie`.
std::string authority_entry(const unsigned char (&cookie)[16]) {
    // Each field is a two-byte big-endian length followed by the bytes. For example, the cookie
    // field is 0x00 0x10 and then 16 bytes, and an empty field is just 0x00 0x00.
    auto field = [](std::string_view bytes) {
        std::string out;
        out += static_cast<char>(bytes.size() >> 8);
        out += static_cast<char>(bytes.size() & 0xFF);
        out += bytes;
        return out;
    };
    std::string entry("\xFF\xFF", 2);
    entry += field("");
    entry += field("");
    entry += field("MIT-MAGIC-COOKIE-1");
    entry += field(std::string_view(reinterpret_cast<const char*>(cookie), sizeof cookie));
    return entry;
}

Result<void> fill_random(unsigned char* bytes, std::size_t size) {
    // getrandom may return fewer bytes than asked, so the pointer advances and the loop asks again
    // for the rest.
    while (size > 0) {
        ssize_t n = getrandom(bytes, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(last_os_error_text());
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// A private folder (0700) with the authority file (0600) inside; gives the file's path.
Result<std::string> write_authority(std::string& folder) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // XDG_RUNTIME_DIR is used only when it is an absolute path; otherwise /tmp is the base.
    std::string base = runtime && runtime[0] == '/' ? runtime : "/tmp";
    std::string pattern = base + "/pelmora-display-XXXXXX";
    // `folder` is set only once the folder exists, so the caller never removes a path it did not
    // create.
    if (!mkdtemp(pattern.data())) return make_error(last_os_error_text());
    folder = pattern;
    unsigned char cookie[16];
    PELMORA_TRY_VOID(fill_random(cookie, sizeof cookie));
    std::string path = folder + "/Xauthority";
    // O_EXCL and O_NOFOLLOW make the open fail if anything already stands at the path, instead of
    // writing through it.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return make_error(last_os_error_text());
    std::string entry = authority_entry(cookie);
    // A short write counts as an error. UniqueFd closes the file on every path.
    if (::write(fd.get(), entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) {
        return make_error(last_os_error_text());
    }
    return path;
}

// The display number that Xvfb writes on its display descriptor once it accepts clients.
Result<int> read_display_number(int fd) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    // The deadline is fixed before the loop, so retrying after EINTR or an empty poll never
    // extends the 15 seconds.
    while (text.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return make_error("Xvfb non ha indicato il display in tempo");
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return make_error(last_os_error_text());
        if (r == 0) continue;
        char chunk[32];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return make_error(last_os_error_text());
        if (n == 0) return make_error("Xvfb è terminato prima di indicare il display");
        text.append(chunk, static_cast<std::size_t>(n));
    }
    // Only leading digits count: "99\n" gives 99. Text that starts with a non-digit, or has more
    // than six digits, is rejected.
    int number = 0;
    std::size_t digits = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        number = number * 10 + (c - '0');
        ++digits;
    }
    if (digits == 0 || digits > 6) return make_error("Xvfb ha indicato un display non valido");
    return number;
}

void end_server(Process& process) {
    process.signal(SIGTERM);
    // After SIGTERM, waits up to two seconds and then kills the tree; the handle is then replaced
    // by an empty one.
    if (!process.wait_for(kStopGrace)) process.kill_tree();
    process = Process();
}

Result<void> start_server(const std::string& xvfb) {
    std::string folder;
    auto authority = write_authority(folder);
    if (!authority) {
        if (!folder.empty()) remove_tree_best_effort(folder);
        return authority.take_error();
    }
    int fds[2];
    // The write end reaches Xvfb only as fd 3 through `extra_fds`, matching "-displayfd 3".
    if (pipe2(fds, O_CLOEXEC) != 0) {
        remove_tree_best_effort(folder);
        return make_error(last_os_error_text());
    }
    UniqueFd display_read(fds[0]), display_write(fds[1]);
    auto started = Process::start({
        .argv = {xvfb, "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-auth", *authority, "-screen", "0",
                 "1280x1024x24"},
        .stdin_mode = StdioMode::Null,
        .stdout_mode = StdioMode::Null,
        .stderr_mode = StdioMode::Null,
        .extra_fds = {{3, display_write.get()}},
        .term_signal = SIGTERM,
        .term_grace = kExitGrace,
    });
    if (!started) {
        remove_tree_best_effort(folder);
        return started.take_error();
    }
    Process process = std::move(started).value();
    // Closing the parent's write end right after the start lets `read` see end of input (n == 0)
    // if Xvfb exits without writing. Otherwise that read would never end.
    display_write.reset();
    auto number = read_display_number(display_read.get());
    if (!number) {
        end_server(process);
        remove_tree_best_effort(folder);
        return number.take_error();
    }
    // The variables are set before the server is recorded, so a toolkit opened afterwards connects
    // to the private display with the cookie.
    setenv("DISPLAY", (":" + std::to_string(*number)).c_str(), 1);
    setenv("XAUTHORITY", authority->c_str(), 1);
    // Only a fully started server is recorded; each earlier failure has already ended its process
    // and removed its folder.
    std::lock_guard guard(server.lock);
    server.process = std::move(process);
    server.folder = folder;
    return {};
}

bool is_set(const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] != '\0';
}

}  // namespace

std::optional<std::string> find_xvfb() {
    const char* path = std::getenv("PATH");
    // An unset or empty PATH falls back to the fixed default list.
    std::string_view dirs = path && path[0] ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        std::size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        // Empty and relative entries are skipped, so Xvfb is never looked up relative to the
        // current folder.
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = dir + "/Xvfb";
        struct stat st {};
        // The candidate must be a regular file that this process may execute.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

Result<DisplayOutcome> start_private_display_if_needed() {
    // A variable that is set but empty counts as unset.
    if (is_set("DISPLAY") || is_set("WAYLAND_DISPLAY")) return DisplayOutcome::Existing;
    auto xvfb = find_xvfb();
    if (!xvfb) return DisplayOutcome::NoXvfb;
    auto started = start_server(*xvfb);
    if (!started) return make_error("impossibile avviare Xvfb: " + started.message());
    // The once_flag keeps repeated starts from registering the exit handler more than once.
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(stop_private_display); });
    return DisplayOutcome::Started;
}

void stop_private_display() {
    std::string folder;
    {
        std::lock_guard guard(server.lock);
        // The folder is emptied under the lock, so a second call (for example atexit after
        // `terminate_private_display`) removes nothing.
        folder = std::exchange(server.folder, std::string());
    }
    if (!folder.empty()) remove_tree_best_effort(folder);
}

void terminate_private_display() {
    Process process;
    {
        std::lock_guard guard(server.lock);
        // The process is taken under the lock and ended outside it, so the lock is not held during
        // the wait of up to two seconds.
        process = std::exchange(server.process, Process());
    }
    if (process.pid() > 0) end_server(process);
    stop_private_display();
}

}  // namespace pelmora
