// Bridge adapters of the shell-command commands.
#pragma once

#include "bridge/bridge.h"
#include "bridge/services.h"

namespace pelmora {

CommandResult cmd_run_command(Services& services, const Args& args);
CommandResult cmd_kill_command(Services& services, const Args& args);

}  // namespace pelmora
