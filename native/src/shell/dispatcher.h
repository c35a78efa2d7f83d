// The Dispatcher matches a call's name among the 34 commands or the shell's operations and runs
// its body: at once for the sync ones and the shell operations, on the worker pool for the
// async ones.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/worker_pool.h"
#include "bridge/bridge.h"
#include "bridge/services.h"
#include "shell/command_table.h"

namespace pelmora {

// Runs a task on the thread that sync commands belong to (the shell's main thread).
using MainRunner = std::function<void(std::function<void()>)>;

// The shell's rejection of a name that no command matches.
std::string command_not_found(std::string_view name);

// What a call carried, as it arrived.
struct CallBody {
    bool raw = false;  // sent as application/octet-stream: the bytes are the payload
    std::string bytes;
    std::map<std::string, std::string> headers;  // lower-case names; raw bodies only
};

// The payload of a call: a raw body as it came, else the JSON object of its arguments (an
// empty body counts as an empty object), read with the nesting limit of request_json.h.
Result<Payload> decode_payload(std::string_view command, CallBody body);

class Dispatcher {
public:
    // `extra` adds commands beside the 34 (only test builds of the shell pass any).
    Dispatcher(Services& services, WorkerPool& pool, std::span<const CommandSpec> extra = {})
        : services_(services), pool_(pool), extra_(extra) {}

    // The command of that name, or null when the name is declined.
    const CommandSpec* find(std::string_view name) const;
    // The shell operation of that name, or null.
    const CommandSpec* find_shell_operation(std::string_view name) const;

    // False when the name is declined; otherwise as run.
    bool dispatch(std::string_view name, Payload payload, Replier reply);
    // Runs the entry's body: `reply` is called exactly once, before returning for a sync
    // command, from a worker thread for an async one, whenever it is done for a shell
    // operation. Call it on the shell's main thread.
    void run(const CommandSpec& entry, Payload payload, Replier reply);

    // Decodes the body and runs the command: an async one right here, a sync one through
    // `on_main`. Call it on a worker thread, never the shell's main one: a large or hostile
    // body takes time. `reply` is called exactly once; a body that does not decode is refused
    // without running the command.
    void run_call(const CommandSpec& entry, CallBody body, const Replier& reply, const MainRunner& on_main);

private:
    Services& services_;
    WorkerPool& pool_;
    std::span<const CommandSpec> extra_;
};

}  // namespace pelmora
