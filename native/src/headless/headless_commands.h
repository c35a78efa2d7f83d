// The page's three headless commands. All answer at once on the calling thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "bridge/bridge.h"
#include "bridge/services.h"
#include "headless/headless_state.h"

namespace pelmora {

// The task (and from now on the run counts as started), or null in a windowed run and when
// the lock is poisoned. The job is not consumed.
Json cli_job(HeadlessState& state);
// Only once started: `stream` exactly "stderr" to standard error, anything else to standard
// output; no line end added, failures ignored.
void cli_write(HeadlessState& state, std::string_view stream, std::string_view text);
// Only once started: the exit path with `code` (does not return). Before that, nothing.
void cli_exit(HeadlessState& state, std::int32_t code);

inline CommandResult cli_job_command(Services& services, const Args&) { return Reply{cli_job(services.headless)}; }

inline CommandResult cli_write_command(Services& services, const Args& args) {
    std::string stream = PELMORA_TRY(args.text("stream"));
    std::string text = PELMORA_TRY(args.text("text"));
    cli_write(services.headless, stream, text);
    return Reply{Json(nullptr)};
}

inline CommandResult cli_exit_command(Services& services, const Args& args) {
    std::int32_t code = PELMORA_TRY(args.i32("code"));
    cli_exit(services.headless, code);
    return Reply{Json(nullptr)};
}

}  // namespace pelmora
