// The one table of the 34 commands: name, when it runs, and its body.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "bridge/bridge.h"
#include "bridge/services.h"

namespace pelmora {

enum class CommandMode { Sync, Async };

using CommandBody = CommandResult (*)(Services&, const Args&);

// How much a call may carry: the JSON arguments of most commands. Larger bodies are refused
// unread past the bound.
inline constexpr std::size_t kJsonBodyLimit = std::size_t{64} << 20;

struct CommandSpec {
    std::string_view name;
    CommandMode mode;
    CommandBody body;  // null: not built into this program; the call is declined
    std::size_t max_body = kJsonBodyLimit;
};

std::span<const CommandSpec> command_table();

// Byte-exact, case-sensitive lookup with the 7..24 byte length window. Null when declined.
const CommandSpec* find_command(std::string_view name);

}  // namespace pelmora
