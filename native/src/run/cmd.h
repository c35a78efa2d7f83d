// Shell commands started for the assistant: one command line per run, its output streamed
// back line by line as "cmd-output" events and its end as one "cmd-exit".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/guarded.h"
#include "base/result.h"
#include "base/thread_group.h"
#include "proc/process.h"

namespace pelmora {

class EventSink;

// The page's command id to its running shell (with everything the shell started), and the
// threads that read the runs' output (one per run, which also waits for its shell).
struct CmdState {
    Guarded<std::map<std::string, std::shared_ptr<Process>>> runs;
    // Last, so they end before `runs`. Stopping them ends the readers at once, and a wait for
    // a shell within a quarter of a second, with no more events.
    ThreadGroup threads;
};

// The longest output line handed over whole; a longer one comes in pieces of this size.
inline constexpr std::size_t kCmdLineMaxBytes = 1024 * 1024;

// Runs `command` with /bin/sh -c in the canonical form of `root`; returns once the shell runs
// and its output reader has started. Events go to `events`, which must
// outlive the run or `state.threads` (stop and join them first).
Result<void> cmd_run(CmdState& state, EventSink& events, const std::string& id, const std::string& root,
                     const std::string& command);

// Kills the whole tree recorded under `id`, by parentage (descendants that left the group or
// session included); an id not running does nothing. The
// entry stays until the run's exit waiter removes it.
Result<void> cmd_kill(CmdState& state, const std::string& id);

// Kills every recorded run (exit clean-ups). A poisoned state is left alone.
void kill_all_cmds(CmdState& state);

}  // namespace pelmora
