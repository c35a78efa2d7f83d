#include "platform/run_app.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "base/os_error.h"
#include "cmd/cmd.h"
#include "headless/headless_state.h"
#include "live/live.h"
#include "mcp/mcp.h"
#include "platform/app_shell.h"

namespace pelmora {

namespace {

struct ConfigBuild {
    EmbeddedAssetTable (*assets)();
    std::optional<ShellConfig> config;
};

void* config_thread_body(void* data) {
    auto* build = static_cast<ConfigBuild*>(data);
    build->config = generated_context(build->assets());
    return nullptr;
}

// Builds the shell configuration on its own thread with an 8 MiB stack and waits for it.
ShellConfig build_config_on_thread(EmbeddedAssetTable (*assets)()) {
    ConfigBuild build{assets, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, config_thread_body, &build);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", os_error_text(err).c_str());
        std::exit(101);
    }
    pthread_setname_np(thread, "config-build");
    pthread_join(thread, nullptr);
    if (!build.config) {
        std::fprintf(stderr, "the generated configuration failed during its creation\n");
        std::exit(101);
    }
    return std::move(*build.config);
}

// WebKitGTK under Xvfb or a software-only display: the DMA-BUF renderer fails to start
// there (seen with 2.48/2.50 on Debian 12). Callers that set the variable keep their value.
void webkit_display_workarounds() {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace

int run_app(int argc, char** argv, const AppOptions& options) {
    signal(SIGPIPE, SIG_IGN);
    ShellConfig config = build_config_on_thread(options.assets);
    std::optional<WindowSettings> window;
    if (!config.windows.empty()) window = config.windows.front();

    webkit_display_workarounds();
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "errore durante l'avvio di Pelmora: nessun display disponibile\n");
        return 101;
    }
    // Managed states, in this order, each empty before the first call can arrive.
    McpState mcp;
    CmdState cmd;
    LiveState live;
    HeadlessState headless;
    WorkerPool pool;
    AppShell shell(config, mcp, cmd, live, headless, pool, options.extra_commands);
    shell.set_command_observer(options.on_command);
    shell.set_exit_cleanup([] {});
    if (window) {
        if (auto made = shell.create_main_window(*window); !made.ok()) {
            std::fprintf(stderr, "errore durante l'avvio di Pelmora: %s\n", made.message().c_str());
            return 101;
        }
    }
    if (options.on_shell_ready) options.on_shell_ready(shell);
    gtk_main();
    return shell.exit_code();
}

}  // namespace pelmora
