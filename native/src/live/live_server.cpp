#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <unordered_map>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "live/live.h"
#include "live/live_connection.h"
#include "live/live_http.h"
#include "live/live_paths.h"

namespace pelmora {

namespace {

using Clock = LiveConnection::Clock;

// Each server answers on one thread per processor, at least 2 and at most 4, each holding
// any number of connections, up to kLiveMaxConnections for the server: beyond it, the
// connection that has waited longest gives way to the new one (see `make_room`), and only
// while every connection is still moving its answer do further ones wait in the listener's
// queue. So however
// many clients connect, a server has these threads and no more, and holds per connection at
// most a head (18 KB) and then its answer's page or first 16 KB of a file (a listing or a
// report's body, up to 4 MiB, is as large as it is). More threads answer no more requests:
// under wrk, 8 threads slept and woke about once per request where 4 did so 0.8 times, at
// a sixth more CPU time per request, for the same number of requests.
unsigned worker_count() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }
// Connections taken from the listener at one wake, so that one thread does not take a whole
// burst while the others stay idle.
constexpr int kAcceptBatch = 16;
// How long a thread leaves the listener alone after an accept failed for want of resources
// (descriptors, memory): the listener stays ready, and retrying at once would spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

// What a server's threads share: the folder, the stop signal and the group that owns them.
struct LiveServerShared {
    LiveServerShared(std::filesystem::path folder, std::shared_ptr<LiveStop> signal, ThreadGroup& owner)
        : root(std::move(folder)), stop(std::move(signal)), threads(owner) {}
    ServedRoot root;
    std::shared_ptr<LiveStop> stop;
    ThreadGroup& threads;
};

// One thread of a server: it accepts connections from the shared listener (one waiting
// thread is woken for each) and moves each of its own connections forward whenever its
// socket is ready, so a slow or silent client costs a table entry, not a thread. The
// listener closes once every thread has let go of it (on a stop), while the connections
// already accepted are answered to their end; the program ending drops them at once.
class LiveWorker {
public:
    LiveWorker(std::shared_ptr<LiveServerShared> server, std::shared_ptr<const UniqueFd> listener, std::size_t cap)
        : server_(std::move(server)), listener_(std::move(listener)), cap_(cap), root_(server_->root) {
        epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
        ready_ = epoll_ && watch(server_->threads.stop_fd(), EPOLLIN) && watch(server_->stop->fd.get(), EPOLLIN);
        if (ready_) listen(true);
    }

    // Whether the thread can run: its descriptors are made before it starts, so that a
    // server has all of them from the moment it is started.
    bool ready() const { return ready_; }

    void run() {
        serve();
        connections_.clear();
        listener_.reset();
        epoll_.reset();
    }

private:
    void serve() {
        // A file's body goes out by sendfile, which has no MSG_NOSIGNAL: a client gone away
        // must end the answer with EPIPE, not the process with SIGPIPE. The signal a write
        // raises goes to the thread that wrote, so blocking it here covers every answer,
        // whatever the process does with it.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        epoll_event events[64];
        while (listener_ || !connections_.empty()) {
            int n = ::epoll_wait(epoll_.get(), events, 64, wait_ms());
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == server_->threads.stop_fd()) return;  // the program ends
                if (fd == server_->stop->fd.get()) {
                    let_go_of_listener();
                } else if (listener_ && fd == listener_->get()) {
                    accept_some();
                } else {
                    on_ready(fd, events[i].events);
                }
            }
            if (Clock::now() >= next_check_) check_times();
            if (!listening_ && listener_ && Clock::now() >= accept_paused_until_ &&
                (connections_.size() < cap_ || room_at() <= Clock::now()))
                listen(true);
        }
    }

    struct Held {
        explicit Held(UniqueFd socket) : connection(std::move(socket)) {}
        LiveConnection connection;
        LiveConnection::Wait wait = LiveConnection::Wait::Read;
        bool watched = false;
    };
    using Table = std::unordered_map<int, Held>;

    bool watch(int fd, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
    }

    // Takes connections from the listener, or leaves them to the other threads.
    void listen(bool on) {
        if (on == listening_ || !listener_) return;
        if (on) {
            listening_ = watch(listener_->get(), EPOLLIN | EPOLLEXCLUSIVE);
        } else {
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_->get(), nullptr);
            listening_ = false;
        }
    }

    void let_go_of_listener() {
        listen(false);
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, server_->stop->fd.get(), nullptr);
        listener_.reset();
    }

    // How long the next wait may last: until the earliest time limit of a connection, the
    // retry of a listener paused after a failed accept, or, for a listener left alone at the
    // bound, the moment a stalled answer gives way; without any, until something happens. A
    // listener left alone at the bound is also taken up again when a connection ends.
    int wait_ms() const {
        Clock::time_point now = Clock::now();
        Clock::time_point until = next_check_;
        if (!listening_ && listener_ && accept_paused_until_ > now) until = std::min(until, accept_paused_until_);
        if (!listening_ && listener_ && connections_.size() >= cap_) until = std::min(until, room_at());
        if (until == Clock::time_point::max()) return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60000));
    }

    void accept_some() {
        for (int taken = 0; taken < kAcceptBatch; ++taken) {
            if (connections_.size() >= cap_ && room_at() > Clock::now()) break;
            int accepted = ::accept4(listener_->get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (accepted < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    listen(false);
                    accept_paused_until_ = Clock::now() + kAcceptPause;
                }
                return;
            }
            // Room is made only for a connection that came (another thread may have taken it).
            if (connections_.size() >= cap_) make_room();
            // Most requests have come by now: answered at once, they never reach the table's
            // watch list.
            auto [at, fresh] = connections_.try_emplace(accepted, UniqueFd(accepted));
            follow(at, at->second.connection.advance(root_));
        }
        if (connections_.size() >= cap_ && room_at() > Clock::now()) listen(false);
    }

    // The earliest moment one of the connections gives way at the bound (see `make_room`).
    Clock::time_point room_at() const {
        Clock::time_point earliest = Clock::time_point::max();
        for (const auto& [fd, held] : connections_) earliest = std::min(earliest, held.connection.gives_way_at());
        return earliest;
    }

    // At the bound, of the connections that give way (a client that never finishes its head
    // or its report's body, one that has taken none of its answer for a while), the one that
    // has waited longest is dropped to let a new one in: however many slow or idle clients
    // come, a browser's request is taken and answered, and a client that reads its answer
    // keeps its place. While every connection is still moving its answer, none gives way and
    // new ones wait in the listener's queue.
    bool make_room() {
        Clock::time_point now = Clock::now();
        auto oldest = connections_.end();
        for (auto at = connections_.begin(); at != connections_.end(); ++at) {
            const LiveConnection& connection = at->second.connection;
            if (connection.gives_way_at() > now) continue;
            if (oldest == connections_.end() || connection.waiting_since() < oldest->second.connection.waiting_since())
                oldest = at;
        }
        if (oldest == connections_.end()) return false;
        oldest->second.connection.give_up();
        connections_.erase(oldest);
        return true;
    }

    void on_ready(int fd, std::uint32_t events) {
        auto at = connections_.find(fd);
        if (at == connections_.end()) return;
        bool ready = (events & (EPOLLERR | EPOLLHUP)) ||
                     (at->second.wait == LiveConnection::Wait::Read && (events & (EPOLLIN | EPOLLRDHUP))) ||
                     (at->second.wait == LiveConnection::Wait::Write && (events & EPOLLOUT));
        if (ready) follow(at, at->second.connection.advance(root_));
    }

    // Drops a connection that is done; otherwise watches its socket (edge-triggered, for
    // both directions at once, so a connection is registered once for its whole life).
    void follow(Table::iterator at, LiveConnection::Wait wait) {
        Held& held = at->second;
        if (wait == LiveConnection::Wait::Done) {
            connections_.erase(at);
            return;
        }
        held.wait = wait;
        next_check_ = std::min(next_check_, held.connection.deadline());
        if (held.watched) return;
        held.watched = watch(at->first, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
        if (!held.watched) connections_.erase(at);
    }

    // Drops the connections whose wait has run out.
    void check_times() {
        auto now = Clock::now();
        next_check_ = Clock::time_point::max();
        for (auto at = connections_.begin(); at != connections_.end();) {
            Clock::time_point deadline = at->second.connection.deadline();
            if (deadline <= now) {
                at->second.connection.give_up();
                at = connections_.erase(at);
            } else {
                next_check_ = std::min(next_check_, deadline);
                ++at;
            }
        }
    }

    std::shared_ptr<LiveServerShared> server_;
    std::shared_ptr<const UniqueFd> listener_;  // none once stopped
    std::size_t cap_;
    ServedRoot::View root_;
    UniqueFd epoll_;
    bool ready_ = false;
    bool listening_ = false;
    Clock::time_point accept_paused_until_{};
    Clock::time_point next_check_ = Clock::time_point::max();
    Table connections_;  // declared last: dropped (closed) before the epoll descriptor
};

UniqueFd bind_loopback(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    // A port whose earlier connections linger in TIME_WAIT is free to listen on again, so a
    // folder served anew gets its old port back; a port with a live listener still refuses.
    int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    if (::listen(fd.get(), SOMAXCONN) != 0) return {};
    // A connection is handed over once its first bytes have come (or, from a client silent
    // that long, after a second): accepted, its request is read at once, and a thread does
    // not wake a second time, nor watch the socket, to wait for it. Without it, most
    // connections came before their request, and each cost four more calls and a wake.
    int defer_seconds = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
    return fd;
}

}  // namespace

// The folder is looked at and the port bound outside the lock (a folder on a slow mount must
// not hold `live_list` or `live_stop`); the server starts under it, so two calls for one
// text never both start one: the later finds the earlier's entry and lets its own port go.
Result<std::uint16_t> live_start(LiveState& state, const std::string& root) {
    {
        auto servers = PELMORA_TRY(state.servers.lock());
        if (auto it = servers->find(root); it != servers->end()) return it->second.port;
    }

    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(root, ec);
    if (ec) return make_error("Cartella non trovata (" + root + "): " + os_error_text(ec.value()));
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return make_error("Non è una cartella: " + root);

    UniqueFd listener;
    std::uint16_t port = 0;
    for (std::uint32_t candidate = kLiveFirstPort; candidate <= kLiveLastPort; ++candidate) {
        listener = bind_loopback(static_cast<std::uint16_t>(candidate));
        if (listener) {
            port = static_cast<std::uint16_t>(candidate);
            break;
        }
    }
    if (!listener) {
        return make_error("Nessuna porta libera fra " + std::to_string(kLiveFirstPort) + " e " +
                          std::to_string(kLiveLastPort) + ".");
    }
    auto stop = std::make_shared<LiveStop>();
    if (stop->fd.get() < 0) return make_error(last_os_error_text());
    auto server = std::make_shared<LiveServerShared>(canonical, stop, state.threads);
    (void)server->root.current();  // opened now: the server holds it for as long as it runs
    auto servers = PELMORA_TRY(state.servers.lock());
    if (auto it = servers->find(root); it != servers->end()) return it->second.port;
    auto shared_listener = std::make_shared<const UniqueFd>(std::move(listener));
    unsigned started = 0;
    unsigned workers = worker_count();
    for (unsigned i = 0; i < workers; ++i) {
        auto worker = std::make_shared<LiveWorker>(server, shared_listener, kLiveMaxConnections / workers);
        if (worker->ready() && state.threads.start([worker](std::stop_token) { worker->run(); })) ++started;
    }
    if (started == 0) return make_error(os_error_text(EAGAIN));
    servers->emplace(root, LiveServer{.port = port, .stop = std::move(stop)});
    return port;
}

Result<void> live_stop(LiveState& state, const std::string& root) {
    auto servers = PELMORA_TRY(state.servers.lock());
    auto it = servers->find(root);
    if (it != servers->end()) {
        it->second.stop->request();
        servers->erase(it);
    }
    return {};
}

Result<std::vector<LiveServerInfo>> live_list(LiveState& state) {
    auto servers = PELMORA_TRY(state.servers.lock());
    std::vector<LiveServerInfo> list;
    list.reserve(servers->size());
    for (const auto& [root, server] : *servers) list.push_back({.root = root, .port = server.port});
    return list;
}

void stop_all_live(LiveState& state) {
    auto servers = state.servers.lock();
    if (!servers.ok()) return;
    for (auto& [root, server] : **servers) server.stop->request();
    (*servers)->clear();
}

}  // namespace pelmora
