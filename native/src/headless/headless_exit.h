// The exit path of a headless run, taken by `cli_exit`, the two watchdogs and the stop
// signals.
#pragma once

#include <functional>

namespace pelmora {

// What the shell ends before a headless run exits: the running shell commands, then the
// MCP servers, then the preview servers. Set once at start-up, before any exit path can run.
void set_headless_cleanup(std::function<void()> cleanup);

// How the program ends once the clean-up is done: the shell sets it to end its main loop
// with the code (and arm its exit's time bound). Without one, the process ends at once.
void set_headless_end(std::function<void(int)> end);

// Runs the clean-up, removes the private display's cookie (the server ends with the
// process), closes standard output and error and hands `code` to the end set above.
// Several callers may race; only the first one acts, the others return at once.
void exit_with_cleanup(int code);

}  // namespace pelmora
