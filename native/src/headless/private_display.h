// The display of a headless run where there is none: a private Xvfb, reachable only with a
// random cookie of ours, started before the toolkit opens its display and ended on exit.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace pelmora {

enum class DisplayOutcome {
    Existing,  // DISPLAY or WAYLAND_DISPLAY is set: nothing to do
    NoXvfb,    // no Xvfb on the PATH: the toolkit will report the missing display
    Started,   // DISPLAY and XAUTHORITY now name the private server
};

// Starts a private Xvfb when the process has no display and Xvfb is installed.
Result<DisplayOutcome> start_private_display_if_needed();

// Removes the private server's cookie; the server itself ends with this process (it is in
// the program's kill-on-close set), so the toolkit never sees its display vanish while it
// still runs (it would exit with 1 on the lost connection). Safe on every exit path; nothing
// when none was started.
void stop_private_display();

// Ends the private server now and waits for it, then removes its cookie. Only for a process
// that no longer uses the display.
void terminate_private_display();

// The Xvfb program on the PATH, if any.
std::optional<std::string> find_xvfb();

}  // namespace pelmora
