// When the window's page may be loaded again after its web process ended (an out-of-memory
// kill, a crash): each time, unless it ended that often lately, so that a page that ends again
// as soon as it starts is not loaded for ever. Past that the window says it cannot, and offers
// to start the program again.
#pragma once

#include <chrono>
#include <deque>

namespace pelmora {

class PageLosses {
public:
    using Clock = std::chrono::steady_clock;
    // At most this many loads again within the window below.
    static constexpr int kMaxReloads = 3;
    static constexpr std::chrono::minutes kWindow{5};

    // Records a loss at `when`: true when the page may be loaded again.
    bool reload_allowed(Clock::time_point when);

private:
    std::deque<Clock::time_point> reloads_;
};

}  // namespace pelmora
