// The one table of the bridge, built from its declaration (web/backend/bridgeSurface.json): the
// 34 commands (/__ipc/) and the shell's own operations (/__shell/), each with when it runs and
// its body.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "bridge/bridge.h"
#include "bridge/services.h"
#include "shell/bridge_surface.h"

namespace pelmora {

// Sync: on the shell's main thread; Async: on a worker; Shell: a shell operation, on the main
// thread, answering when it is done (the folder picker when its dialog closes).
enum class CommandMode { Sync, Async, Shell };

using Replier = std::function<void(CommandResult)>;
using CommandBody = CommandResult (*)(Services&, const Args&);
// Calls `reply` exactly once, maybe later.
using ShellBody = void (*)(Services&, const Args&, Replier reply);

// How much a call may carry: the JSON arguments of most commands, and a shell operation's few
// arguments. Larger bodies are refused unread past the bound. Declared with the surface, as the
// page checks them too.
inline constexpr std::size_t kJsonBodyLimit = PELMORA_BRIDGE_JSON_BODY_LIMIT;
inline constexpr std::size_t kShellBodyLimit = PELMORA_BRIDGE_SHELL_BODY_LIMIT;

struct CommandSpec {
    std::string_view name;
    CommandMode mode;
    CommandBody body;  // a command's; null: not built into this program, the call is declined
    std::size_t max_body = kJsonBodyLimit;
    ShellBody shell_body = nullptr;  // a shell operation's
};

// The commands, then the shell operations.
std::span<const CommandSpec> command_table();

// Byte-exact, case-sensitive lookup of a command with the 7..24 byte length window. Null when
// declined.
const CommandSpec* find_command(std::string_view name);
// Byte-exact lookup of a shell operation. Null when there is none of that name.
const CommandSpec* find_shell_operation(std::string_view name);

}  // namespace pelmora
