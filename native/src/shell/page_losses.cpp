/*
 * Allows a page reload after each lost web process unless kMaxReloads reloads already fall within
 * the sliding kWindow.
 */
#include "shell/page_losses.h"

namespace pelmora {

bool PageLosses::reload_allowed(Clock::time_point when) {
    while (!reloads_.empty() && when - reloads_.front() >= kWindow) reloads_.pop_front();
    // A refused reload is not recorded, so refusals never extend the window: losses at 0, 1 and 2
    // minutes refuse one at 4, and allow one at 5.
    if (reloads_.size() >= static_cast<std::size_t>(kMaxReloads)) return false;
    reloads_.push_back(when);
    return true;
}

}  // namespace pelmora
