// The "Go Live" preview servers: each served folder on its own port of 127.0.0.1.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/thread_group.h"

namespace pelmora {

inline constexpr std::uint16_t kLiveFirstPort = 5500;
inline constexpr std::uint16_t kLiveLastPort = 5599;
// The most connections one server holds at once; past it, one that waits is dropped to take
// the new one: the one that has waited longest for its request, or for its client to take
// more of its answer once that has not moved for kLiveStalledAnswer.
inline constexpr std::size_t kLiveMaxConnections = 512;
// How long an answer may stand still (its client taking none of it) before, at the bound, its
// connection gives way. A browser reads a local answer as fast as it comes: one that takes
// nothing for a second is not reading.
inline constexpr auto kLiveStalledAnswer = std::chrono::seconds(1);

// Set once to stop a server: its threads wait on `fd` beside their sockets, so a stop
// reaches them at once and an idle server never wakes to look for one.
struct LiveStop {
    StopFd fd;
    void request() { fd.signal(); }
};

struct LiveServer {
    std::uint16_t port = 0;
    // Shared with the server's threads.
    std::shared_ptr<LiveStop> stop;
};

// The root text exactly as the page passed it to the running server, and the servers'
// threads. Stopping the threads (the program ending) closes every listener and cuts the
// answers under way.
struct LiveState {
    Guarded<std::map<std::string, LiveServer>> servers;
    ThreadGroup threads;  // last: joined before the map goes
};

struct LiveServerInfo {
    std::string root;
    std::uint16_t port = 0;
};

// The port of the server for `root` (byte-exact key), starting one when there is none.
Result<std::uint16_t> live_start(LiveState& state, const std::string& root);

// Stops the server of exactly `root`, if any.
Result<void> live_stop(LiveState& state, const std::string& root);

Result<std::vector<LiveServerInfo>> live_list(LiveState& state);

// Empties the map and stops every server; with the lock poisoned, does nothing.
void stop_all_live(LiveState& state);

}  // namespace pelmora
