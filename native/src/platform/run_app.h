#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "shell/assets.h"
#include "shell/command_table.h"

namespace pelmora {

class AppShell;

// What a build of the shell puts around the start-up: the program passes the defaults;
// the end-to-end test build embeds its own page and adds test commands.
struct AppOptions {
    EmbeddedAssetTable (*assets)() = embedded_assets;
    std::span<const CommandSpec> extra_commands = {};
    std::function<void(AppShell&)> on_shell_ready = {};
    // Sees the name of every command call as it arrives (measurements only).
    std::function<void(std::string_view)> on_command = {};
};

// The whole start-up of the windowed program; returns the process's exit code.
int run_app(int argc, char** argv, const AppOptions& options = {});

}  // namespace pelmora
