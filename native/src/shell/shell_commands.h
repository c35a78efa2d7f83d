// Bodies of the shell's own small commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "bridge/services.h"

namespace pelmora {

// The Telegram Bot API address a test build takes from PELMORA_TEST_TELEGRAM_API: only
// "http://127.0.0.1:<port>" (a trailing "/" allowed), answered without the slash; anything
// else is no address.
std::optional<std::string> loopback_telegram_api_base(std::string_view value);

// Whether the web views offer developer tools: only a test build (`test_build`) reads
// PELMORA_DEVTOOLS (`setting`, null when unset); a release never offers them.
bool developer_tools_enabled(bool test_build, const char* setting);
CommandResult telegram_api_base_command(Services&, const Args&);
CommandResult update_configured_command(Services&, const Args&);
CommandResult update_manifest_override_command(Services&, const Args&);
CommandResult set_close_to_tray_command(Services&, const Args&);
CommandResult keep_awake_command(Services&, const Args&);

}  // namespace pelmora
