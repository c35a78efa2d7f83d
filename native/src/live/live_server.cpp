#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "live/live.h"
#include "live/live_http.h"
#include "live/live_paths.h"

namespace pelmora {

namespace {

// How long one wait for a connection lasts: the stop flag is read at least this often.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// How long one write of an answer may wait for the client to take bytes.
constexpr int kLiveWriteTimeoutSeconds = 30;
// A thread that has waited this long for a connection while another thread also waits ends.
constexpr auto kIdleLifetime = std::chrono::seconds(2);

// One server's threads. Each thread waits for a connection, answers it itself and then
// waits again; when the last waiting thread takes a connection it first starts another, so
// a connection is never queued behind another one and there is no limit on their number.
// Answering on the accepting thread spares a hand-over and a thread start per request.
// The listener is closed by the last thread that stops waiting once the stop flag is set,
// so no thread ever waits on a closed descriptor and a stopped server frees its port within
// about one pause, whatever its connections are doing.
struct LiveServerThreads {
    LiveServerThreads(std::filesystem::path folder, ThreadGroup& owner) : root(std::move(folder)), threads(owner) {}
    UniqueFd listener;
    ServedRoot root;
    std::shared_ptr<std::atomic<bool>> stop;
    ThreadGroup& threads;  // the state's, which joins them
    // The threads in the accept wait, with kClosed added once the listener is closed. One
    // word changed by compare-and-swap: a thread counts itself in only while the listener is
    // open, and the listener is closed only while nobody is counted. No lock: with many
    // connections at once a lock here had the threads sleeping on one another.
    std::atomic<std::uint32_t> waiting{0};
};

constexpr std::uint32_t kClosed = 1u << 31;

void live_accept_loop(const std::shared_ptr<LiveServerThreads>& server, std::stop_token stop);
void close_if_stopped(LiveServerThreads& server);

bool stopping(const LiveServerThreads& server) { return server.stop->load() || server.threads.stopping(); }

// Counts one more waiting thread, unless the server is stopping or its listener closed.
bool count_in(LiveServerThreads& server) {
    std::uint32_t now = server.waiting.load();
    while (!(now & kClosed) && !stopping(server)) {
        if (server.waiting.compare_exchange_weak(now, now + 1)) return true;
    }
    return false;
}

// A new thread that starts counted as waiting. False when none could start.
bool start_waiting_thread(const std::shared_ptr<LiveServerThreads>& server) {
    if (!count_in(*server)) return false;
    if (server->threads.start([server](std::stop_token stop) { live_accept_loop(server, stop); })) return true;
    server->waiting.fetch_sub(1);
    close_if_stopped(*server);
    return false;
}

// Closes the listener once stopping and nobody waits on it.
void close_if_stopped(LiveServerThreads& server) {
    std::uint32_t none = 0;
    if (stopping(server) && server.waiting.compare_exchange_strong(none, kClosed)) server.listener.reset();
}

void live_accept_loop(const std::shared_ptr<LiveServerThreads>& server, std::stop_token stop) {
    // A file's body goes out by sendfile, which has no MSG_NOSIGNAL: a client gone away must
    // end the answer with EPIPE, not the process with SIGPIPE. The signal a write raises goes
    // to the thread that wrote, so blocking it here covers every answer, whatever the
    // process does with it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    ServedRoot::View root(server->root);
    auto idle_since = std::chrono::steady_clock::now();
    while (true) {
        if (stopping(*server)) {
            server->waiting.fetch_sub(1);
            close_if_stopped(*server);
            return;
        }
        int accepted = ::accept4(server->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) std::this_thread::sleep_for(kAcceptPause);
            if (std::chrono::steady_clock::now() - idle_since > kIdleLifetime) {
                // Ends while another thread waits too.
                std::uint32_t now = server->waiting.load();
                while ((now & ~kClosed) > 1) {
                    if (server->waiting.compare_exchange_weak(now, now - 1)) return;
                }
                idle_since = std::chrono::steady_clock::now();
            }
            continue;
        }
        UniqueFd socket(accepted);
        if (server->waiting.fetch_sub(1) == 1) start_waiting_thread(server);
        {
            // When the program ends, the answer under way ends with it (a slow client would
            // otherwise hold the exit for the write time-out). The answer closes its own copy
            // of the descriptor; this one stays open until the callback is gone, so the
            // shutdown can never reach a descriptor that was reused meanwhile.
            UniqueFd answer_copy(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
            std::stop_callback end_answer(stop, [fd = socket.get()] { ::shutdown(fd, SHUT_RDWR); });
            (void)handle_live_connection(answer_copy ? std::move(answer_copy) : std::move(socket), root);
        }
        socket.reset();
        if (!count_in(*server)) {
            close_if_stopped(*server);
            return;
        }
        idle_since = std::chrono::steady_clock::now();
    }
}

UniqueFd bind_loopback(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
    return fd;
}

}  // namespace

Result<std::uint16_t> live_start(LiveState& state, const std::string& root) {
    auto servers = PELMORA_TRY(state.servers.lock());
    if (auto it = servers->find(root); it != servers->end()) return it->second.port;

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
    // The wait for a connection is bounded by a receive time-out on the listener (accept
    // honours it) rather than by polling a non-blocking one: a new connection then wakes one
    // waiting thread instead of all of them.
    timeval pause{.tv_sec = 0, .tv_usec = static_cast<suseconds_t>(kAcceptPause.count() * 1000)};
    if (::setsockopt(listener.get(), SOL_SOCKET, SO_RCVTIMEO, &pause, sizeof pause) != 0)
        return make_error(last_os_error_text());
    // The listener never writes: its write time-out is there for the connections it accepts,
    // which start with a copy of its options, so none needs a call of its own to set it.
    timeval write_limit{.tv_sec = kLiveWriteTimeoutSeconds, .tv_usec = 0};
    if (::setsockopt(listener.get(), SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit) != 0)
        return make_error(last_os_error_text());

    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto threads = std::make_shared<LiveServerThreads>(canonical, state.threads);
    threads->listener = std::move(listener);
    (void)threads->root.current();  // opened now: the server holds it for as long as it runs
    threads->stop = stop;
    if (!start_waiting_thread(threads)) return make_error(os_error_text(EAGAIN));
    servers->emplace(root, LiveServer{.port = port, .stop = std::move(stop)});
    return port;
}

Result<void> live_stop(LiveState& state, const std::string& root) {
    auto servers = PELMORA_TRY(state.servers.lock());
    auto it = servers->find(root);
    if (it != servers->end()) {
        it->second.stop->store(true);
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
    for (auto& [root, server] : **servers) server.stop->store(true);
    (*servers)->clear();
}

}  // namespace pelmora
