// A page that ends is loaded again, but not for ever: a fourth loss within five minutes is
// left to the person (the window then offers to start the program again).
#include "shell/page_losses.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

using namespace std::chrono_literals;

TEST(PageLosses, ReloadsThreeTimesWithinTheWindowThenStops) {
    PageLosses losses;
    auto t0 = PageLosses::Clock::time_point{} + 1h;
    EXPECT_TRUE(losses.reload_allowed(t0));
    EXPECT_TRUE(losses.reload_allowed(t0 + 1s));
    EXPECT_TRUE(losses.reload_allowed(t0 + 2s));
    EXPECT_FALSE(losses.reload_allowed(t0 + 3s));
    // Refused losses do not count: once the first reload is five minutes old, one more is allowed.
    EXPECT_FALSE(losses.reload_allowed(t0 + 4min));
    EXPECT_TRUE(losses.reload_allowed(t0 + 5min));
    EXPECT_FALSE(losses.reload_allowed(t0 + 5min + 500ms));
}

}  // namespace
}  // namespace pelmora
