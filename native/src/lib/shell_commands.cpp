/*
 * Bodies of small shell commands that read their arguments, pass them to the desktop or update
 * settings, and reply with a JSON value, or null when nothing is returned.
 */
#include "lib/shell_commands.h"

#include "lib/desktop.h"
#include "update/update_key.h"
#include "update/update_settings.h"

namespace pelmora {

// The page falls back to its own default Telegram Bot API address.
CommandResult telegram_api_base_command(Services&, const Args&) { return Reply{Json(nullptr)}; }

CommandResult update_configured_command(Services&, const Args&) { return Reply{Json(update_key_configured())}; }

CommandResult update_manifest_override_command(Services&, const Args&) {
    auto url = update_manifest_override();
    // With no override set, the reply is JSON null.
    return Reply{url ? Json(*url) : Json(nullptr)};
}

CommandResult set_close_to_tray_command(Services& services, const Args& args) {
    bool on = PELMORA_TRY(args.boolean("on"));
    // A failure to change the setting is returned in place of the null reply.
    PELMORA_TRY_VOID(services.desktop.set_close_to_tray(on));
    return Reply{Json(nullptr)};
}

CommandResult keep_awake_command(Services& services, const Args& args) {
    bool on = PELMORA_TRY(args.boolean("on"));
    services.desktop.keep_awake(on);
    return Reply{Json(nullptr)};
}

}  // namespace pelmora
