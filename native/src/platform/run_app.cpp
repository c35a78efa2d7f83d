#include "platform/run_app.h"

#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/os_error.h"
#include "files/data_dir.h"
#include "files/window_owner.h"
#include "headless/headless_exit.h"
#include "headless/headless_folders.h"
#include "headless/headless_output.h"
#include "headless/headless_state.h"
#include "headless/private_display.h"
#include "headless/stdin_job.h"
#include "headless/watchdogs.h"
#include "inspect/inspect_commands.h"
#include "live/live.h"
#include "mcp/mcp.h"
#include "platform/app_shell.h"
#include "platform/inspect_webkit.h"
#include "platform/session_bus.h"
#include "proc/keeper.h"
#include "run/cmd.h"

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
void webkit_display_workarounds() { setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0); }

// The set-up hook: the windowed run has its window `main`; a headless run builds it hidden
// with its own browser data and then starts the two watchdogs.
Result<void> setup_hook(AppShell& shell, HeadlessState& headless, const std::optional<WindowSettings>& window,
                        bool is_headless) {
    if (!is_headless) {
        if (window) return shell.create_main_window(*window);
        return {};
    }
    if (window) {
        auto folder = prepare_headless_data_folder();
        if (!folder.ok()) return folder.take_error();
        PELMORA_TRY_VOID(shell.create_hidden_window(*window, *folder));
    }
    start_headless_watchdogs(headless);
    return {};
}

// The windowed program owns its data folder. A second start asks the running window to
// show itself and ends (0 when it did); the answer is nullopt when this start goes on.
std::optional<int> claim_data_folder(std::optional<WindowOwner>& owner) {
    auto fail = [](const std::string& why) {
        std::fprintf(stderr, "pelmora: %s\n", why.c_str());
        return 1;
    };
    auto data = data_dir_path();
    if (!data.ok()) return fail("impossibile aprire la cartella dei dati: " + data.message());
    auto claimed = WindowOwner::claim(*data);
    if (!claimed.ok()) return fail("impossibile aprire la cartella dei dati: " + claimed.message());
    if (*claimed) {
        owner = std::move(**claimed);
        return std::nullopt;
    }
    if (auto shown = ask_window_to_show(*data); !shown.ok()) {
        return fail("Pelmora è già aperto con questa cartella dei dati, ma " + shown.message() + ".");
    }
    std::fprintf(stderr, "pelmora: Pelmora è già aperto: è stata mostrata la sua finestra.\n");
    return 0;
}

struct ShowRequests {
    WindowOwner* owner;
    AppShell* shell;
};

}  // namespace

int run_app(int argc, char** argv, const AppOptions& options) {
    // Every child is started through the keeper, forked now while this program is small.
    start_process_keeper();
    signal(SIGPIPE, SIG_IGN);
    // 1. The task of a headless run, read before anything else is opened.
    auto task = read_stdin_job(argc, argv);
    if (!task.ok()) {
        std::fprintf(stderr, "pelmora: %s\n", task.message().c_str());
        return 1;
    }
    const bool is_headless = task->has_value();
    if (is_headless) {
        // The launcher owns Ctrl+C; this process ends when its standard input closes.
        signal(SIGINT, SIG_IGN);
        if (auto moved = move_std_streams_private(); !moved.ok()) {
            std::fprintf(stderr, "pelmora: %s\n", moved.message().c_str());
            return 101;
        }
        if (auto display = start_private_display_if_needed(); !display.ok()) {
            headless_message(display.message());
            return 101;
        }
    }

    // One window per data folder; headless runs work beside it.
    std::optional<WindowOwner> owner;
    if (!is_headless) {
        if (auto ended = claim_data_folder(owner)) return *ended;
    }

    // 2. The configuration, on its own thread.
    ShellConfig config = build_config_on_thread(options.assets);
    // 3. The window of the configuration; a headless run opens none by itself.
    std::optional<WindowSettings> window;
    if (!config.windows.empty()) window = config.windows.front();
    if (is_headless) config.windows.clear();

    webkit_display_workarounds();
    without_session_bus_start_none();
    if (!gtk_init_check(&argc, &argv)) {
        std::string text = "errore durante l'avvio di Pelmora: nessun display disponibile";
        if (is_headless) headless_message(text);
        else std::fprintf(stderr, "%s\n", text.c_str());
        return 101;
    }
    // 4. Managed states, in this order, each empty before the first call can arrive.
    McpState mcp;
    CmdState cmd;
    LiveState live;
    HeadlessState headless(is_headless ? std::optional<Job>(std::move(**task)) : std::nullopt);
    WorkerPool pool;
    // Page inspection opens its off-screen views through WebKit on the main thread.
    WebKitPageLoader page_loader;
    set_page_loader(&page_loader);
    AppShell shell(config, mcp, cmd, live, headless, pool, options.extra_commands);
    shell.set_command_observer(options.on_command);
    // The exit event's clean-up, and the headless exit path's own (which leaves keep-awake).
    shell.set_exit_cleanup([&] {
        kill_all_mcp(mcp);
        kill_all_cmds(cmd);
        stop_all_live(live);
        shell.desktop().keep_awake(false);
    });
    set_headless_cleanup([&] {
        kill_all_cmds(cmd);
        kill_all_mcp(mcp);
        stop_all_live(live);
    });
    // SIGTERM and SIGHUP take the orderly exit path, and so does SIGINT (Ctrl+C) in a windowed
    // run; a headless run ignores it (the launcher owns Ctrl+C) and ends as interrupted.
    std::vector<int> orderly_signals{SIGTERM, SIGHUP};
    if (!is_headless) orderly_signals.push_back(SIGINT);
    for (int sig : orderly_signals) {
        g_unix_signal_add(
            sig,
            +[](gpointer data) -> gboolean {
                auto* running = static_cast<AppShell*>(data);
                if (running->headless()) exit_interrupted();
                running->request_exit(0);
                return G_SOURCE_REMOVE;
            },
            &shell);
    }
    ShowRequests show_requests{owner ? &*owner : nullptr, &shell};
    if (owner) {
        g_unix_fd_add(
            owner->listen_fd(), G_IO_IN,
            +[](gint, GIOCondition, gpointer data) -> gboolean {
                auto* requests = static_cast<ShowRequests*>(data);
                if (requests->owner->answer_request()) requests->shell->show_main_window();
                return G_SOURCE_CONTINUE;
            },
            &show_requests);
    }
    shell.set_headless(is_headless);
    shell.set_automation(!is_headless && automation_requested(argc, argv));

    if (auto ready = setup_hook(shell, headless, window, is_headless); !ready.ok()) {
        std::string text = "errore durante l'avvio di Pelmora: " + ready.message();
        if (is_headless) headless_message(text);
        else std::fprintf(stderr, "pelmora: %s\n", text.c_str());
        return 101;
    }
    if (options.on_shell_ready) options.on_shell_ready(shell);
    gtk_main();
    if (is_headless) stop_private_display();
    // The clean-up has ended every child; the readers and waiters of those children are
    // detached threads that may still be finishing, so the process ends here without
    // running the destructors of the states they use.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(shell.exit_code());
}

}  // namespace pelmora
