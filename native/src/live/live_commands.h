// The Go Live command bodies of the bridge (answered at once, on the calling thread).
#pragma once

#include "bridge/bridge.h"
#include "bridge/services.h"
#include "live/live.h"

namespace pelmora {

CommandResult live_start_command(Services& services, const Args& args);
CommandResult live_stop_command(Services& services, const Args& args);
CommandResult live_list_command(Services& services, const Args& args);

// The reply of live_list: [{"root": ..., "port": ...}, ...].
Json live_list_json(const std::vector<LiveServerInfo>& list);

}  // namespace pelmora
