/*
 * Builds the bridge's command table at compile time from the declaration macros. Command entries
 * point at their <name>_command function. Shell operation entries carry a null command body and
 * point at <name>_operation. find_command and find_shell_operation scan the same array linearly,
 * each matching only its own kind by mode.
 */
#include "shell/command_table.h"

#include "files/fs_commands.h"
#include "headless/headless_commands.h"
#include "inspect/inspect_commands.h"
#include "live/live_commands.h"
#include "mcp/mcp_commands.h"
#include "run/cmd_commands.h"
#include "shell/bridge_surface.h"
#include "shell/shell_commands.h"
#include "shell/shell_operations.h"
#include "snapshot/snapshot_commands.h"
#include "update/update_run.h"

namespace pelmora {

namespace {

using enum CommandMode;

// One entry per declared command, its body the function <name>_command, and per declared shell
// operation, its body <name>_operation.
#define PELMORA_COMMAND_ENTRY(name, mode, max_body) {#name, mode, name##_command, max_body},
// Shell entries have a null `body`, so find_command must skip them by mode rather than by body.
#define PELMORA_SHELL_ENTRY(name) {#name, Shell, nullptr, kShellBodyLimit, name##_operation},
const CommandSpec kBridge[] = {PELMORA_BRIDGE_COMMANDS(PELMORA_COMMAND_ENTRY)
                                   PELMORA_BRIDGE_SHELL_OPERATIONS(PELMORA_SHELL_ENTRY)};
#undef PELMORA_COMMAND_ENTRY
#undef PELMORA_SHELL_ENTRY

}  // namespace

std::span<const CommandSpec> command_table() { return kBridge; }

const CommandSpec* find_command(std::string_view name) {
    // Names outside 7..24 bytes are declined before any scan.
    if (name.size() < 7 || name.size() > 24) return nullptr;
    for (const CommandSpec& entry : kBridge) {
        // The first non-shell entry with the name decides: a null body declines the call rather
        // than continuing the search.
        if (entry.mode != Shell && entry.name == name) return entry.body ? &entry : nullptr;
    }
    return nullptr;
}

const CommandSpec* find_shell_operation(std::string_view name) {
    for (const CommandSpec& entry : kBridge) {
        if (entry.mode == Shell && entry.name == name) return &entry;
    }
    return nullptr;
}

}  // namespace pelmora
