// What the keeper's supervisor needs to start one child, as bytes: written by the program,
// read in the supervisor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pelmora {

struct SpawnPlan {
    std::string program;  // resolved path
    std::vector<std::string> argv;
    std::vector<std::string> envp;  // "NAME=value"
    std::optional<std::string> cwd;
    bool new_session = false;  // else a new process group
    int term_signal = 0;
    std::int32_t term_grace_ms = 0;
    // The child's descriptor number for each passed descriptor after the control socket and
    // the plan (0, 1, 2, then the extra ones).
    std::vector<int> fd_targets;
};

std::string encode_plan(const SpawnPlan& plan);
Result<SpawnPlan> decode_plan(std::string_view bytes);

// The message kinds between a supervisor and the owner of its child.
enum class ControlOp : std::int32_t {
    Started = 'S',  // value: the child's pid
    Failed = 'E',   // value: errno of the failed start
    Exited = 'X',   // value: the raw wait status
    Kill = 'K',     // kill the whole tree
    Signal = 'G',   // value: a signal for the child alone
    Release = 'R',  // the owner goes away but what is left may run until the program ends
};

struct ControlMessage {
    ControlOp op;
    std::int32_t value;
};

}  // namespace pelmora
