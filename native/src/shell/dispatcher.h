// dispatch_command: matches a call's name among the 34 commands and runs its body, at
// once for the sync ones, on the worker pool for the async ones.
#pragma once

#include <functional>
#include <string_view>

#include "base/worker_pool.h"
#include "bridge/bridge.h"
#include "bridge/services.h"
#include "shell/command_table.h"

namespace pelmora {

using Replier = std::function<void(CommandResult)>;

// The shell's rejection of a name that no command matches.
std::string command_not_found(std::string_view name);

class Dispatcher {
public:
    // `extra` adds commands beside the 34 (only test builds of the shell pass any).
    Dispatcher(Services& services, WorkerPool& pool, std::span<const CommandSpec> extra = {})
        : services_(services), pool_(pool), extra_(extra) {}

    // False when the name is declined; otherwise `reply` is called exactly once, before
    // returning for a sync command, from a worker thread for an async one.
    bool dispatch(std::string_view name, Payload payload, Replier reply);

private:
    Services& services_;
    WorkerPool& pool_;
    std::span<const CommandSpec> extra_;
};

}  // namespace pelmora
