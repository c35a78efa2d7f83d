// The one table of the 34 commands: name, when it runs, and its body.
#pragma once

#include <span>
#include <string_view>

#include "bridge/bridge.h"
#include "bridge/services.h"

namespace pelmora {

enum class CommandMode { Sync, Async };

using CommandBody = CommandResult (*)(Services&, const Args&);

struct CommandSpec {
    std::string_view name;
    CommandMode mode;
    CommandBody body;  // null: not built into this program; the call is declined
};

std::span<const CommandSpec> command_table();

// Byte-exact, case-sensitive lookup with the 7..24 byte length window. Null when declined.
const CommandSpec* find_command(std::string_view name);

}  // namespace pelmora
