#include "shell/dispatcher.h"

#include <exception>
#include <memory>

namespace pelmora {

namespace {

// A body never lets an exception reach the bridge: anything thrown becomes its text.
CommandResult run_body(const CommandSpec& entry, Services& services, const Payload& payload) {
    try {
        return entry.body(services, Args(entry.name, payload));
    } catch (const std::exception& e) {
        return make_error(e.what());
    } catch (...) {
        return make_error("errore interno");
    }
}

}  // namespace

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

bool Dispatcher::dispatch(std::string_view name, Payload payload, Replier reply) {
    const CommandSpec* entry = find_command(name);
    for (const CommandSpec& extra : extra_) {
        if (!entry && extra.name == name && extra.body) entry = &extra;
    }
    if (!entry) return false;
    if (entry->mode == CommandMode::Sync) {
        reply(run_body(*entry, services_, payload));
        return true;
    }
    auto shared = std::make_shared<Payload>(std::move(payload));
    pool_.submit([entry, &services = services_, shared, reply = std::move(reply)] {
        reply(run_body(*entry, services, *shared));
    });
    return true;
}

}  // namespace pelmora
