// Bridge adapters of the snapshot commands.
#pragma once

#include "bridge/bridge.h"
#include "bridge/services.h"

namespace pelmora {

CommandResult snapshot_create_command(Services&, const Args&);
CommandResult snapshot_restore_command(Services&, const Args&);
CommandResult snapshot_delete_command(Services&, const Args&);

}  // namespace pelmora
