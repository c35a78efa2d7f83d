// Bridge adapters of the MCP server commands.
#pragma once

#include "bridge/bridge.h"
#include "bridge/services.h"

namespace pelmora {

CommandResult mcp_start_command(Services& services, const Args& args);
CommandResult mcp_send_command(Services& services, const Args& args);
CommandResult mcp_stop_command(Services& services, const Args& args);

}  // namespace pelmora
