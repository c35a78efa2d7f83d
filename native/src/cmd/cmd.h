// Shell commands started for the assistant: one command line per run, its output streamed
// back line by line as "cmd-output" events and its end as one "cmd-exit".
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/guarded.h"
#include "base/result.h"

namespace pelmora {

class EventSink;

// The page's command id to the process id of its shell (the leader of its process group).
struct CmdState {
    Guarded<std::map<std::string, std::uint32_t>> runs;
};

// Runs `command` with /bin/sh -c in the canonical form of `root`; returns once the shell runs
// and its output readers and exit waiter have started. Events go to `events`, which (like
// `state`) must outlive the run.
Result<void> cmd_run(CmdState& state, EventSink& events, const std::string& id, const std::string& root,
                     const std::string& command);

// Kills the whole process group recorded under `id`; an id not running does nothing. The
// entry stays until the run's exit waiter removes it.
Result<void> cmd_kill(CmdState& state, const std::string& id);

// Kills every recorded run (exit clean-ups). A poisoned state is left alone.
void kill_all_cmds(CmdState& state);

}  // namespace pelmora
