#include "platform/session_bus.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "proc/child_env.h"

namespace pelmora {

namespace {

bool is_set(const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] != '\0';
}

// The per-user bus of a systemd session, which GLib and libdbus use without starting
// anything.
bool user_bus_exists() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return false;
    struct stat st;
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

void without_session_bus_start_none() {
    if (is_set("DBUS_SESSION_BUS_ADDRESS") || user_bus_exists()) return;
    // An address no client can use: connecting fails at once instead of autolaunching a bus
    // (GDBus and libdbus both start `dbus-launch` when the variable is missing).
    set_program_only_env("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    // The accessibility bridge would ask for its own bus launcher.
    if (!is_set("NO_AT_BRIDGE")) set_program_only_env("NO_AT_BRIDGE", "1");
    if (!is_set("GTK_A11Y")) set_program_only_env("GTK_A11Y", "none");
}

}  // namespace pelmora
