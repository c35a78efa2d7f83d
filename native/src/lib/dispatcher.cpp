/*
 * Routes a named command to its body, runs it on the calling thread or on the pool by its mode,
 * and hands the outcome to the replier. An unknown name returns false without calling the replier.
 */
#include "lib/dispatcher.h"

#include <exception>
#include <memory>


namespace pelmora {

namespace {

// A body never lets an exception reach the bridge: anything thrown becomes its text.
CommandResult run_body(const CommandSpec& spec, Services& services, const Payload& payload) {
    try {
        return spec.body(services, Args(spec.name, payload));
    } catch (const std::exception& e) {
        return make_error(e.what());
    } catch (...) {
        return make_error("errore interno");
    }
}

}  // namespace

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

bool Dispatcher::dispatch(std::string_view name, Payload payload, Replier reply) {
    const CommandSpec* spec = find_command(name);
    // A built-in command wins over an extra of the same name, and among extras the first one with
    // a body is taken.
    for (const CommandSpec& extra : extra_) {
        if (!spec && extra.name == name && extra.body) spec = &extra;
    }
    if (!spec) return false;
    if (spec->mode == CommandMode::Sync) {
        reply(run_body(*spec, services_, payload));
        return true;
    }
    // The payload moves into a shared pointer the pool task can hold; services_ is captured by
    // reference.
    auto shared = std::make_shared<Payload>(std::move(payload));
    pool_.submit([spec, &services = services_, shared, reply = std::move(reply)] {
        reply(run_body(*spec, services, *shared));
    });
    return true;
}

}  // namespace pelmora
