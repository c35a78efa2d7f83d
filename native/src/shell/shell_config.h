// The configuration compiled into the program: identity, the one window, the content
// security policy and the embedded page files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/version.h"
#include "shell/assets.h"

namespace pelmora {

struct WindowSettings {
    std::string label = "main";
    std::string page = "index.html";
    std::string title = "Pelmora";
    int width = 1200, height = 800;
    int min_width = 760, min_height = 500;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool focused = true, visible = true, decorated = true, shadow = true;
    bool fullscreen = false, maximized = false, always_on_top = false, transparent = false, skip_taskbar = false;
    bool drag_drop_handled_by_shell = false;
};

struct ShellConfig {
    std::string product_name = "Pelmora";
    std::string version = std::string(kAppVersion);
    std::string identifier = "it.pelmora.app";
    std::string capability = "pelmora-app";
    std::string capability_description = "Pelmora: chat, assistenti AI, knowledge, skill e server MCP";
    std::vector<WindowSettings> windows;
    std::string csp;
    EmbeddedAssetTable assets;
};

// Builds the configuration (run on its own thread with a large stack at start-up).
ShellConfig generated_context(const EmbeddedAssetTable& assets);

}  // namespace pelmora
