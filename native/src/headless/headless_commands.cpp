/*
 * Gates headless output and exit on a shared started flag that only cli_job sets, so writes and
 * exits that come before the page has fetched its task do nothing.
 */
#include "headless/headless_commands.h"

#include "headless/headless_exit.h"
#include "headless/headless_output.h"

namespace pelmora {

Json cli_job(HeadlessState& state) {
    std::optional<Job> copy;
    {
        auto job = state.job.lock();
        if (!job) return nullptr;
        // Copied under the lock so that the JSON is built after the lock is released.
        copy = **job;
    }
    if (!copy) return nullptr;
    state.started.exchange(true);
    return job_json(*copy);
}

void cli_write(HeadlessState& state, std::string_view stream, std::string_view text) {
    if (!state.started.load()) return;
    headless_write(stream == "stderr" ? StdStream::Err : StdStream::Out, text);
}

void cli_exit(HeadlessState& state, std::int32_t code) {
    if (state.started.load()) exit_with_cleanup(code);
}

}  // namespace pelmora
