#include "files/paths_ahead.h"

#include <utility>

namespace pelmora {

Result<PathsPage> PathPagesAhead::page(const std::string& listing, const std::string& after, const Walk& walk) {
    std::optional<Ahead> ahead;
    {
        std::lock_guard lock(mutex_);
        ahead.swap(ahead_);
    }
    std::optional<Result<PathsPage>> got;
    if (ahead && ahead->listing == listing && ahead->after == after) got = take(ahead->slot, ahead->started);
    if (!got) got.emplace(walk(after));
    if (got->ok() && !(*got)->complete && !(*got)->paths.empty()) walk_ahead(listing, (*got)->paths.back(), walk);
    return std::move(*got);
}

// The page of `slot` if it was or will be walked within the freshness bound of `started`;
// nullopt for a page too old, not begun yet or not done in time (the caller then walks it itself).
std::optional<Result<PathsPage>> PathPagesAhead::take(const std::shared_ptr<Slot>& slot,
                                                      std::chrono::steady_clock::time_point started) const {
    auto deadline = started + fresh_;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::unique_lock lock(slot->mutex);
    if (!slot->begun) {
        slot->claimed = true;
        return std::nullopt;
    }
    if (!slot->filled.wait_until(lock, deadline, [&] { return slot->page.has_value(); })) return std::nullopt;
    return std::move(slot->page);
}

void PathPagesAhead::walk_ahead(const std::string& listing, const std::string& after, const Walk& walk) {
    auto slot = std::make_shared<Slot>();
    {
        std::lock_guard lock(mutex_);
        ahead_ = Ahead{listing, after, std::chrono::steady_clock::now(), slot};
    }
    bool started = walks_.start([slot, walk, after](std::stop_token) {
        {
            std::lock_guard lock(slot->mutex);
            if (slot->claimed) return;
            slot->begun = true;
        }
        Result<PathsPage> page = walk(after);
        std::lock_guard lock(slot->mutex);
        slot->page.emplace(std::move(page));
        slot->filled.notify_all();
    });
    if (!started) {
        // No thread to walk on: the next call walks the page itself.
        std::lock_guard lock(mutex_);
        if (ahead_ && ahead_->slot == slot) ahead_.reset();
    }
}

}  // namespace pelmora
