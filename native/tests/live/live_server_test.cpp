// The set of running servers: start, stop, list, shut down, and their failures.
#include <sys/socket.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "live_test_support.h"

namespace pelmora {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class LiveServers : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir(); }
    void TearDown() override {
        stop_all_live(state_);
        std::filesystem::remove_all(dir_);
    }
    LiveState state_;
    std::filesystem::path dir_;
};

// Whether the server on `port` still serves `folder` (a file only that folder holds). Other
// test processes may bind a freed port at once, so the port alone proves nothing.
bool serves(std::uint16_t port, const std::filesystem::path& folder) {
    std::string marker = folder.filename().string();
    write_file(folder / "marker.txt", marker);
    return body_of(get(port, "/marker.txt")) == marker;
}

// A listener of another program. `reuse` gives it SO_REUSEADDR, which must not let a server
// share its port; without it, a port left in TIME_WAIT by an earlier test is taken with it.
UniqueFd hold_port(std::uint16_t port, bool reuse = false) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    if (reuse) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return reuse ? UniqueFd() : hold_port(port, true);
    ::listen(fd.get(), 1);
    return fd;
}

// One server per exact root text: the same text twice is one server, another spelling
// of the same folder is another.
TEST_F(LiveServers, OneServerPerRootText) {
    std::string root = dir_.string();
    auto first = live_start(state_, root);
    auto again = live_start(state_, root);
    auto slashed = live_start(state_, root + "/");
    ASSERT_TRUE(first.ok() && again.ok() && slashed.ok());
    EXPECT_EQ(*first, *again);
    EXPECT_NE(*first, *slashed);
    for (std::uint16_t port : {*first, *slashed}) {
        EXPECT_GE(port, kLiveFirstPort);
        EXPECT_LE(port, kLiveLastPort);
    }
    auto list = live_list(state_);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    std::map<std::string, std::uint16_t> seen;
    for (const auto& info : *list) seen[info.root] = info.port;
    EXPECT_EQ(seen[root], *first);
    EXPECT_EQ(seen[root + "/"], *slashed);
}

TEST_F(LiveServers, RefusesWhatIsNoFolder) {
    write_file(dir_ / "file.txt", "x");
    std::string file = (dir_ / "file.txt").string();
    std::string missing = (dir_ / "nope").string();
    EXPECT_EQ(live_start(state_, file).message(), "Non è una cartella: " + file);
    EXPECT_EQ(live_start(state_, missing).message(),
              "Cartella non trovata (" + missing + "): No such file or directory (os error 2)");
    EXPECT_TRUE(live_list(state_)->empty());
}

// A port held by another program is skipped, with or without SO_REUSEADDR on its listener;
// with all 100 held, nothing starts.
TEST_F(LiveServers, PortsInUse) {
    std::vector<UniqueFd> held;
    std::set<std::uint16_t> ours;
    auto hold_free_ports = [&] {
        for (std::uint32_t port = kLiveFirstPort; port <= kLiveLastPort; ++port) {
            if (ours.count(static_cast<std::uint16_t>(port))) continue;
            if (UniqueFd fd = hold_port(static_cast<std::uint16_t>(port), port % 2 == 0)) {
                held.push_back(std::move(fd));
                ours.insert(static_cast<std::uint16_t>(port));
            }
        }
    };
    hold_free_ports();
    auto refused = live_start(state_, dir_.string());
    // A port that was not ours may come free meanwhile (a server of an earlier test closing,
    // another process): the server may take that one, never one of ours.
    for (int attempt = 0; attempt < 5 && refused.ok(); ++attempt) {
        ASSERT_FALSE(ours.count(*refused)) << "took the held port " << *refused;
        ASSERT_TRUE(live_stop(state_, dir_.string()).ok());
        std::this_thread::sleep_for(150ms);
        hold_free_ports();
        refused = live_start(state_, dir_.string());
    }
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.message(), "Nessuna porta libera fra 5500 e 5599.");
    EXPECT_TRUE(live_list(state_)->empty());

    // Free one port in the middle of the held ones: the server takes exactly that one, unless
    // a lower port that was not ours (a server of an earlier test still closing, another
    // process) came free meanwhile.
    ASSERT_GT(held.size(), 2u);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(held[1].get(), reinterpret_cast<sockaddr*>(&address), &length);
    held[1].reset();
    std::uint16_t freed = ntohs(address.sin_port);
    auto port = live_start(state_, dir_.string());
    ASSERT_TRUE(port.ok()) << port.message();
    EXPECT_TRUE(*port == freed || (*port < freed && !ours.count(*port))) << *port << " instead of " << freed;
}

// After a stop the listener goes away within about one accept pause, also while a
// connection is still being read.
TEST_F(LiveServers, StopClosesTheListener) {
    auto port = live_start(state_, dir_.string());
    ASSERT_TRUE(port.ok());
    UniqueFd stalled = connect_to(*port);
    ASSERT_TRUE(stalled);
    send_text(stalled.get(), "GET / HTTP/1.1\r\nHo");
    EXPECT_TRUE(serves(*port, dir_));
    ASSERT_TRUE(live_stop(state_, dir_.string()).ok());
    EXPECT_TRUE(live_list(state_)->empty());
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(serves(*port, dir_));
    EXPECT_TRUE(live_stop(state_, "never started").ok());
}

// A connection accepted before a stop is still answered, and then the stopped server's
// threads end.
TEST_F(LiveServers, StopLetsAcceptedConnectionsFinish) {
    write_file(dir_ / "a.txt", "a");
    std::size_t threads = thread_count();
    auto port = live_start(state_, dir_.string());
    ASSERT_TRUE(port.ok());
    UniqueFd fd = connect_to(*port);
    send_text(fd.get(), "GET /a.txt HTTP/1.1\r\nHo");
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(live_stop(state_, dir_.string()).ok());
    std::this_thread::sleep_for(100ms);
    send_text(fd.get(), "st: localhost\r\n\r\n");
    EXPECT_TRUE(read_all(fd.get(), 5s).ends_with("\r\n\r\na"));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (thread_count() > threads && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_LE(thread_count(), threads);
}

// A stopped server leaves its port in TIME_WAIT once it has answered a connection; nobody
// listens there, so starting the folder again gets the same port and open tabs keep working.
TEST_F(LiveServers, RestartGetsItsPortBack) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto port = live_start(state_, dir_.string());
        ASSERT_TRUE(port.ok()) << port.message();
        ASSERT_TRUE(serves(*port, dir_));  // the server closes first: its side lands in TIME_WAIT
        ASSERT_TRUE(live_stop(state_, dir_.string()).ok());
        std::this_thread::sleep_for(150ms);
        auto again = live_start(state_, dir_.string());
        ASSERT_TRUE(again.ok()) << again.message();
        if (*again == *port) return;
        // Another port is right only when a lower one came free meanwhile, or when a test in
        // another process took the old one at once.
        ASSERT_TRUE(*again < *port || connect_to(*port))
            << "port " << *port << " was skipped although nobody listens there";
        ASSERT_TRUE(live_stop(state_, dir_.string()).ok());
    }
    FAIL() << "the old port was taken by another listener every time";
}

TEST_F(LiveServers, StopAllEmptiesTheMap) {
    std::filesystem::create_directory(dir_ / "a");
    ASSERT_TRUE(live_start(state_, dir_.string()).ok());
    auto second = live_start(state_, (dir_ / "a").string());
    ASSERT_TRUE(second.ok());
    stop_all_live(state_);
    EXPECT_TRUE(live_list(state_)->empty());
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(serves(*second, dir_ / "a"));
}

TEST_F(LiveServers, PoisonedLock) {
    auto port = live_start(state_, dir_.string());
    ASSERT_TRUE(port.ok());
    state_.servers.poison_for_test();
    EXPECT_EQ(live_start(state_, dir_.string()).message(), kPoisonedLock);
    EXPECT_EQ(live_stop(state_, dir_.string()).message(), kPoisonedLock);
    EXPECT_EQ(live_list(state_).message(), kPoisonedLock);
    stop_all_live(state_);  // does nothing: the server keeps running
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(status_line(get(*port, "/")), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace pelmora
