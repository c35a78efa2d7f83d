// A run on a machine without a session bus (a server, SSH, cron, CI) must not leave one
// behind: the toolkit would otherwise start one on its own (bus autolaunch, the accessibility
// bridge) that outlives the program.
#pragma once

namespace pelmora {

// When no session bus can be found without starting one, turns off everything that would
// start one, for this program and its WebKit helpers; children started through Process keep
// the environment they had. A desktop session's bus is used as always.
void without_session_bus_start_none();

}  // namespace pelmora
