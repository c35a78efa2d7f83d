// Keep-awake: while it is on, the system does not go to sleep (the display may still turn
// off). The inhibition is a logind "sleep" lock held by a thread the KeepAwake owns.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/thread_group.h"
#include "base/unique_fd.h"

namespace pelmora {

// Asks logind for a "sleep" block lock; the system may sleep again once the returned
// descriptor is closed. Blocks for the D-Bus round trip. An invalid descriptor when there is
// no system bus or logind refuses (silently: keep-awake is a best effort). `bus_address`
// names another bus than the system one (tests).
UniqueFd logind_inhibit_sleep(const std::optional<std::string>& bus_address = std::nullopt);

class KeepAwake {
public:
    using Inhibitor = std::function<UniqueFd()>;

    explicit KeepAwake(Inhibitor inhibitor = [] { return logind_inhibit_sleep(); });
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;
    ~KeepAwake();  // switches off and joins the holders

    // On: starts the holder thread (once); off: tells it to release the lock and end. Returns
    // at once either way; safe from any thread.
    void set(bool on);
    bool on() const;

private:
    struct Channel;

    Inhibitor inhibitor_;
    mutable std::mutex lock_;
    std::shared_ptr<Channel> sender_;  // present exactly while keep-awake is on
    // Last, so the holders end before what they use: a holder lets go of its lock when its
    // channel closes or the owner goes away.
    ThreadGroup holders_;
};

}  // namespace pelmora
