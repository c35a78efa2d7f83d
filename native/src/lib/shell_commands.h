// Bodies of the shell's own small commands.
#pragma once

#include "lib/bridge.h"
#include "lib/services.h"

namespace pelmora {

CommandResult telegram_api_base_command(Services&, const Args&);
CommandResult update_configured_command(Services&, const Args&);
CommandResult update_manifest_override_command(Services&, const Args&);
CommandResult set_close_to_tray_command(Services&, const Args&);
CommandResult keep_awake_command(Services&, const Args&);

}  // namespace pelmora
