// Shared pieces of the Go Live tests: a served temporary folder and a raw HTTP client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "live/live.h"

namespace pelmora::testing {

// mkdtemp rewrites the trailing XXXXXX of `pattern` in place, so `pattern` now names the folder it
// made. If mkdtemp fails, the EXPECT marks the test failed, but the unchanged pattern text is
// still returned.
inline std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmora-live-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    return std::filesystem::path(pattern);
}

// Missing parent folders are created first, so a path into a new subfolder works. An existing file
// is truncated.
inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A failed connect yields an empty UniqueFd, which callers test as false, for instance when nobody
// listens on the port.
inline UniqueFd connect_to(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

inline void send_text(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error rather than a SIGPIPE. A
        // partial send loops on the rest, and any error or zero stops quietly.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Everything the server sends until it closes, or until `limit` passes.
inline std::string read_all(int fd, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (true) {
        // Each poll waits only for the time left, so the whole read stays within `limit`. It ends
        // on timeout, on a poll or recv error, or when the peer closes (recv returns 0).
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Counting the entries of /proc/self/fd or /proc/self/task gives this process's open descriptors
// or its threads.
inline std::size_t entry_count(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

inline std::size_t open_fd_count() { return entry_count("/proc/self/fd"); }
inline std::size_t thread_count() { return entry_count("/proc/self/task"); }

enum class HalfClose { No, Yes };

// Sends `request` on a new connection and returns the whole answer.
inline std::string http_exchange(std::uint16_t port, std::string_view request, HalfClose half_close = HalfClose::No) {
    UniqueFd fd = connect_to(port);
    // A fixed marker text lets tests compare answers without special-casing a refused connection.
    if (!fd) return "<no connection>";
    send_text(fd.get(), request);
    // With HalfClose::Yes, only the write side is shut, so the server sees end of input while its
    // reply can still be read.
    if (half_close == HalfClose::Yes) ::shutdown(fd.get(), SHUT_WR);
    return read_all(fd.get());
}

inline std::string get(std::uint16_t port, std::string_view target, std::string_view method = "GET") {
    return http_exchange(port,
                         std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

inline std::string status_line(std::string_view answer) { return std::string(answer.substr(0, answer.find("\r\n"))); }

inline std::string body_of(std::string_view answer) {
    std::size_t end = answer.find("\r\n\r\n");
    // With no header end, as in "<no connection>", the body is empty.
    return end == std::string_view::npos ? std::string() : std::string(answer.substr(end + 4));
}

inline std::string header_of(std::string_view answer, std::string_view name) {
    // The leading CRLF keeps the status line out of the match. It also keeps a name that is only
    // the tail of another header name from matching. Matching is case-sensitive.
    std::string key = "\r\n" + std::string(name) + ": ";
    std::size_t at = answer.find(key);
    if (at == std::string_view::npos) return "<none>";
    at += key.size();
    return std::string(answer.substr(at, answer.find("\r\n", at) - at));
}

// A folder served by its own LiveState for the length of a test.
class ServedFolder : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = make_temp_dir();
        // populate runs before live_start, so subclasses fill the folder before it is served.
        populate(root_);
        auto port = live_start(state_, root_.string());
        ASSERT_TRUE(port.ok()) << port.message();
        port_ = *port;
    }
    void TearDown() override {
        // Servers are stopped before their folder is deleted.
        stop_all_live(state_);
        std::filesystem::remove_all(root_);
    }
    virtual void populate(const std::filesystem::path&) {}

    LiveState state_;
    std::filesystem::path root_;
    std::uint16_t port_ = 0;
};

}  // namespace pelmora::testing
