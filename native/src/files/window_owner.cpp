#include "files/window_owner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/os_error.h"

namespace pelmora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "window.lock";
constexpr const char* kSocketName = "window.sock";
constexpr char kShown[] = "ok\n";

Error failed(std::string_view what, int err) { return make_error(std::string(what) + ": " + os_error_text(err)); }

// The socket's address: its own path when that fits a socket address, else the same name
// reached through the folder's descriptor, which fits whatever the folder's path.
Result<sockaddr_un> socket_address(const fs::path& data_dir, int dir_fd) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (data_dir / kSocketName).string();
    if (path.size() >= sizeof addr.sun_path) path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + kSocketName;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

Result<UniqueFd> listen_in(const fs::path& data_dir, int dir_fd) {
    sockaddr_un addr = PELMORA_TRY(socket_address(data_dir, dir_fd));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return failed("canale tra le finestre", errno);
    // The lock is ours: a socket left by a program that died goes.
    if (::unlinkat(dir_fd, kSocketName, 0) != 0 && errno != ENOENT) return failed("canale tra le finestre", errno);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return failed("canale tra le finestre", errno);
    if (::fchmodat(dir_fd, kSocketName, 0600, 0) != 0 || ::listen(fd.get(), 8) != 0)
        return failed("canale tra le finestre", errno);
    return fd;
}

// The lock's descriptor: `window.lock`, made when missing; in a folder this user cannot
// write, the one an earlier start left there, or else the folder itself.
UniqueFd open_lock(int dir_fd, bool read_only) {
    UniqueFd lock(::openat(dir_fd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock || !read_only) return lock;
    lock.reset(::openat(dir_fd, kLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (lock || errno != ENOENT) return lock;
    return UniqueFd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
}

bool same_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

}  // namespace

WindowOwner::~WindowOwner() {
    // Only the owner of the lock removes the socket; a moved-from owner holds neither.
    if (lock_ && listen_) ::unlinkat(dir_.get(), kSocketName, 0);
}

Result<std::optional<WindowOwner>> WindowOwner::claim(const fs::path& data_dir) {
    UniqueFd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return failed("blocco della cartella dei dati", errno);
    const bool read_only = ::faccessat(dir.get(), ".", W_OK, AT_EACCESS) != 0;
    UniqueFd lock = open_lock(dir.get(), read_only);
    if (!lock) return failed("blocco della cartella dei dati", errno);
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<WindowOwner>{};
        return failed("blocco della cartella dei dati", errno);
    }
    WindowOwner owner(std::move(dir), std::move(lock));
    owner.read_only_ = read_only;
    // Without the socket the lock alone keeps the folder to this window; a second start
    // then says that it cannot reach it.
    if (auto listening = listen_in(data_dir, owner.dir_.get()); listening.ok()) {
        owner.listen_ = std::move(listening).value();
    } else {
        owner.channel_error_ = listening.message();
    }
    return std::optional<WindowOwner>(std::move(owner));
}

bool WindowOwner::answer_request() const {
    UniqueFd peer(::accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!peer || !same_user(peer.get())) return false;
    // The connection is the request; the answer fits the socket's buffer, so this never waits.
    (void)::send(peer.get(), kShown, sizeof kShown - 1, MSG_NOSIGNAL);
    return true;
}

Result<void> ask_window_to_show(const fs::path& data_dir, std::chrono::milliseconds bound) {
    UniqueFd dir(::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return failed("canale tra le finestre", errno);
    sockaddr_un addr = PELMORA_TRY(socket_address(data_dir, dir.get()));
    const auto until = std::chrono::steady_clock::now() + bound;
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(0, ms.count()));
    };
    // The window may hold the lock and not yet listen: try again for a while.
    UniqueFd fd;
    int err = 0;
    for (;;) {
        fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return failed("canale tra le finestre", errno);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
        err = errno;
        if ((err != ENOENT && err != ECONNREFUSED) || left() == 0) {
            return make_error("la finestra già aperta non risponde: " + os_error_text(err));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!same_user(fd.get())) return make_error("la finestra già aperta appartiene a un altro utente");
    char answer[sizeof kShown] = {};
    std::size_t got = 0;
    while (got < sizeof kShown - 1) {
        pollfd p{fd.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, left());
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return make_error("la finestra già aperta non ha risposto in tempo");
        ssize_t n = ::recv(fd.get(), answer + got, sizeof kShown - 1 - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return make_error("la finestra già aperta ha chiuso il canale senza rispondere");
        got += static_cast<std::size_t>(n);
    }
    if (std::strcmp(answer, kShown) != 0) return make_error("la finestra già aperta ha dato una risposta non valida");
    return {};
}

}  // namespace pelmora
