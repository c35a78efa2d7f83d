/*
 * Bodies of the shell's small commands: each reads its arguments, then calls the desktop service
 * or reads build or update settings, and answers with a JSON reply. Argument and desktop errors
 * return early through PELMORA_TRY.
 */
#include "shell/shell_commands.h"

#include <cstdlib>

#include "bridge/desktop.h"
#include "update/update_key.h"
#include "update/update_settings.h"

namespace pelmora {

std::optional<std::string> loopback_telegram_api_base(std::string_view value) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (value.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view port = value.substr(prefix.size());
    if (!port.empty() && port.back() == '/') port.remove_suffix(1);
    // With five digits at most the sum stays below 100000, so the unsigned value cannot overflow.
    // Refusing a leading zero also rules out port 0.
    if (port.empty() || port.size() > 5 || port.front() == '0') return std::nullopt;
    unsigned number = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number > 65535) return std::nullopt;
    // Rebuilt from the prefix and the digits, so a trailing slash is dropped.
    return std::string(prefix) + std::string(port);
}

// Only whether the setting is present counts, never its value, and a release build answers false
// even when it is set.
bool developer_tools_enabled(bool test_build, const char* setting) { return test_build && setting != nullptr; }

// The page falls back to its own default Telegram Bot API address; a test build may point it
// at a fake on this machine.
CommandResult telegram_api_base_command(Services&, const Args&) {
#ifdef PELMORA_TEST_HOOKS
    // An unset variable and one not in loopback form both fall through to the null answer.
    if (const char* value = std::getenv("PELMORA_TEST_TELEGRAM_API")) {
        if (auto base = loopback_telegram_api_base(value)) return Reply{Json(*base)};
    }
#endif
    return Reply{Json(nullptr)};
}

CommandResult update_configured_command(Services&, const Args&) { return Reply{Json(update_key_configured())}; }

CommandResult update_manifest_override_command(Services&, const Args&) {
    auto url = update_manifest_override();
    return Reply{url ? Json(*url) : Json(nullptr)};
}

CommandResult set_close_to_tray_command(Services& services, const Args& args) {
    // If reading "on" fails, that error is the answer and the desktop is not touched.
    bool on = PELMORA_TRY(args.boolean("on"));
    PELMORA_TRY_VOID(services.desktop.set_close_to_tray(on));
    return Reply{Json(nullptr)};
}

CommandResult keep_awake_command(Services& services, const Args& args) {
    bool on = PELMORA_TRY(args.boolean("on"));
    // Any result of keep_awake is not checked, so the reply is null once "on" is read.
    services.desktop.keep_awake(on);
    return Reply{Json(nullptr)};
}

}  // namespace pelmora
