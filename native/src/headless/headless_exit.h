// The exit path of a headless run, taken by `cli_exit` and the two watchdogs.
#pragma once

#include <functional>

namespace pelmora {

// What the shell ends before a headless run exits: the running shell commands, then the
// MCP servers, then the preview servers. Set once at start-up, before any exit path can run.
void set_headless_cleanup(std::function<void()> cleanup);

// Runs the clean-up, removes the private display's cookie (the server ends with the
// process), closes standard output and error and ends the process with `code` at once. Several callers may race; the
// first to end the process wins.
[[noreturn]] void exit_with_cleanup(int code);

}  // namespace pelmora
