#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "live/live.h"
#include "live/live_http.h"

namespace pelmora {

namespace {

constexpr auto kAcceptPause = std::chrono::milliseconds(50);

UniqueFd bind_loopback(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    if (::listen(fd.get(), SOMAXCONN) != 0) return {};
    return fd;
}

void live_connection_thread(UniqueFd socket, std::filesystem::path root) {
    (void)handle_live_connection(std::move(socket), root);
}

// Accepts until stopped. An idle listener is polled: the wait for a connection lasts at
// most one pause, so the stop flag is seen within about 50 ms.
void live_accept_loop(UniqueFd listener, std::filesystem::path root, std::shared_ptr<std::atomic<bool>> stop) {
    while (!stop->load()) {
        int accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                pollfd p{.fd = listener.get(), .events = POLLIN, .revents = 0};
                ::poll(&p, 1, static_cast<int>(kAcceptPause.count()));
            } else {
                std::this_thread::sleep_for(kAcceptPause);
            }
            continue;
        }
        UniqueFd socket(accepted);
        try {
            std::thread(live_connection_thread, std::move(socket), root).detach();
        } catch (const std::system_error&) {
            // No thread for it: the connection is closed unanswered, the server goes on.
        }
    }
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
    int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) < 0) return make_error(last_os_error_text());

    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread(live_accept_loop, std::move(listener), canonical, stop).detach();
    } catch (const std::system_error& e) {
        return make_error(os_error_text(e.code().value()));
    }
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
