/*
 * Runs bridge calls against the command table. run_call decodes a body into a Payload on a worker,
 * runs async commands right there, and sends the rest to the main thread through `on_main`. run
 * then handles the entry by mode: sync bodies in place, shell operations through a reply guarded
 * to fire at most once, and async ones on the pool. run_body and run_shell_body turn any exception
 * into an error result, so a throw never skips the reply.
 */
#include "shell/dispatcher.h"

#include <exception>
#include <memory>

#include "bridge/request_json.h"

namespace pelmora {

namespace {

// A body never lets an exception reach the bridge: anything thrown becomes its text.
CommandResult run_body(const CommandSpec& entry, Services& services, const Payload& payload) {
    try {
        // Args pairs the command's name with its payload.
        return entry.body(services, Args(entry.name, payload));
    } catch (const std::exception& e) {
        return make_error(e.what());
    } catch (...) {
        return make_error("errore interno");
    }
}

// The same for a shell operation, whose body answers through `reply`: a throw before it has
// answered becomes the answer.
void run_shell_body(const CommandSpec& entry, Services& services, const Payload& payload, Replier reply) {
    // Shared by every copy of `once` the body keeps, so a second reply, or a reply after a throw
    // has answered, is dropped.
    auto answered = std::make_shared<bool>(false);
    auto once = [reply = std::move(reply), answered](CommandResult result) {
        if (*answered) return;
        *answered = true;
        reply(std::move(result));
    };
    try {
        entry.shell_body(services, Args(entry.name, payload), once);
    } catch (const std::exception& e) {
        once(make_error(e.what()));
    } catch (...) {
        once(make_error("errore interno"));
    }
}

}  // namespace

// A name longer than this is quoted only in part.
constexpr std::size_t kQuotedNameBytes = 100;

std::string command_not_found(std::string_view name) {
    std::string quoted(name.substr(0, kQuotedNameBytes));
    // Example: a 150-byte name is quoted as its first 100 bytes followed by the ellipsis.
    if (name.size() > kQuotedNameBytes) quoted += "…";
    return "Command " + quoted + " not found";
}

Result<Payload> decode_payload(std::string_view command, CallBody body) {
    // Raw bodies skip JSON parsing and keep their headers.
    if (body.raw) return Payload(RawBody{std::move(body.bytes), std::move(body.headers)});
    if (body.bytes.empty()) return Payload(Json::object());
    auto args = parse_request_json(body.bytes);
    if (!args.ok()) return make_error("invalid args for command `" + std::string(command) + "`: " + args.message());
    // JSON that parses but is an array or scalar is refused, so bodies only ever see an object.
    if (!args->is_object())
        return make_error("invalid args for command `" + std::string(command) + "`: not a JSON object");
    return Payload(std::move(*args));
}

const CommandSpec* Dispatcher::find(std::string_view name) const {
    const CommandSpec* entry = find_command(name);
    for (const CommandSpec& extra : extra_) {
        // The table wins: an extra is used only when find_command declined the name, and then the
        // first extra with that name and a body. An extra can thus stand in for a table command
        // whose body is null.
        if (!entry && extra.name == name && extra.body) entry = &extra;
    }
    return entry;
}

void Dispatcher::run_call(const CommandSpec& entry, CallBody body, const Replier& reply, const MainRunner& on_main) {
    auto payload = decode_payload(entry.name, std::move(body));
    if (!payload.ok()) {
        reply(payload.take_error());
        return;
    }
    if (entry.mode == CommandMode::Async) {
        reply(run_body(entry, services_, *payload));
        return;
    }
    auto shared = std::make_shared<Payload>(std::move(*payload));
    // The payload goes behind a shared_ptr so the task stays copyable for std::function. `entry`
    // is captured by reference and must outlive the queued task.
    on_main([this, &entry, shared, reply] { run(entry, std::move(*shared), reply); });
}

const CommandSpec* Dispatcher::find_shell_operation(std::string_view name) const {
    return pelmora::find_shell_operation(name);
}

bool Dispatcher::dispatch(std::string_view name, Payload payload, Replier reply) {
    const CommandSpec* entry = find(name);
    if (!entry) return false;
    run(*entry, std::move(payload), std::move(reply));
    return true;
}

void Dispatcher::run(const CommandSpec& entry, Payload payload, Replier reply) {
    // Sync bodies reply before run returns.
    if (entry.mode == CommandMode::Sync) {
        reply(run_body(entry, services_, payload));
        return;
    }
    if (entry.mode == CommandMode::Shell) {
        run_shell_body(entry, services_, payload, std::move(reply));
        return;
    }
    auto shared = std::make_shared<Payload>(std::move(payload));
    // As on the main thread: the payload is shared, while `entry` and the services are captured by
    // reference and must outlive the pooled task.
    pool_.submit([&entry, &services = services_, shared, reply = std::move(reply)] {
        reply(run_body(entry, services, *shared));
    });
}

}  // namespace pelmora
