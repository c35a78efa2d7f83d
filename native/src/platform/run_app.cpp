#include "platform/run_app.h"

#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/exit_deadline.h"
#include "base/os_error.h"
#include "files/byte_transfers.h"
#include "files/data_dir.h"
#include "files/temp_journal.h"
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
#include "platform/main_thread.h"
#include "platform/session_bus.h"
#include "proc/keeper.h"
#include "run/cmd.h"
#include "shell/command_table.h"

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

std::string read_only_notice(const std::filesystem::path& data) {
    return "La cartella dei dati " + data.string() +
           " è in sola lettura: Pelmora la apre senza poter salvare chat, impostazioni e altri dati.";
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
        if (owner->read_only()) std::fprintf(stderr, "pelmora: %s\n", read_only_notice(*data).c_str());
        if (!owner->channel_error().empty()) {
            std::fprintf(stderr, "pelmora: %s: un secondo avvio non potrà mostrare questa finestra.\n",
                         owner->channel_error().c_str());
        }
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

// How long the exit may take (joining every thread, tearing down the window) before the
// process ends without it.
constexpr auto kExitGrace = std::chrono::seconds(5);

// The states the command bodies share, made in this order, each empty before the first call
// can arrive. Each owns the threads that use it.
struct ManagedStates {
    explicit ManagedStates(std::optional<Job> task) : headless(std::move(task)) {}
    McpState mcp;
    CmdState cmd;
    LiveState live;
    HeadlessState headless;
    // Made before the pool and gone after it: no worker still writes a piece then.
    ByteTransfers transfers{TransferBounds{.max_total = find_command("data_write_bytes")->max_body}};
    WorkerPool pool;
};

// A headless run, before GTK: Ctrl+C left to the launcher, the real standard streams moved
// private, a private display when there is none. The exit code when that failed.
std::optional<int> prepare_headless_process() {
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
    return std::nullopt;
}

void report_start_failure(const std::string& text, bool is_headless) {
    if (is_headless) headless_message(text);
    else std::fprintf(stderr, "pelmora: %s\n", text.c_str());
}

// Both exit paths end the children first: the exit event's clean-up, and the headless one's
// (which leaves keep-awake alone). The headless end then asks the main loop to end with the
// run's code, and bounds that exit in time even if the main loop never gets there.
void set_exit_paths(AppShell& shell, ManagedStates& states, ExitDeadline& deadline) {
    shell.set_exit_cleanup([&shell, &states] {
        kill_all_mcp(states.mcp);
        kill_all_cmds(states.cmd);
        stop_all_live(states.live);
        shell.desktop().keep_awake(false);
    });
    set_headless_cleanup([&states] {
        kill_all_cmds(states.cmd);
        kill_all_mcp(states.mcp);
        stop_all_live(states.live);
    });
    set_headless_end([&shell, &deadline](int code) {
        deadline.arm(code);
        post_to_main([&shell, code] { shell.request_exit(code); });
    });
}

// SIGTERM and SIGHUP take the orderly exit path, and so does SIGINT (Ctrl+C) in a windowed
// run; a headless run ignores it (the launcher owns Ctrl+C) and ends as interrupted.
void take_stop_signals(AppShell& shell, bool is_headless) {
    std::vector<int> orderly_signals{SIGTERM, SIGHUP};
    if (!is_headless) orderly_signals.push_back(SIGINT);
    for (int sig : orderly_signals) {
        g_unix_signal_add(
            sig,
            +[](gpointer data) -> gboolean {
                auto* running = static_cast<AppShell*>(data);
                if (running->headless()) exit_interrupted();
                else running->request_exit(0);
                return G_SOURCE_REMOVE;
            },
            &shell);
    }
}

// A second windowed start asks this one to show its window.
void answer_show_requests(ShowRequests& requests) {
    g_unix_fd_add(
        requests.owner->listen_fd(), G_IO_IN,
        +[](gint, GIOCondition, gpointer data) -> gboolean {
            auto* asked = static_cast<ShowRequests*>(data);
            if (asked->owner->answer_request()) asked->shell->show_main_window();
            return G_SOURCE_CONTINUE;
        },
        &requests);
}

// After the main loop: the page is gone for good, so waits on it end, every thread the
// states own is stopped and joined (before the shell whose event queue they use goes), and
// the private display's cookie is removed.
void end_native_work(AppShell& shell, ManagedStates& states, bool is_headless) {
    end_main_thread();
    shell.events().close();
    states.headless.watchdogs.stop_and_join();
    states.cmd.threads.stop_and_join();
    states.mcp.threads.stop_and_join();
    states.live.threads.stop_and_join();
    states.pool.stop_and_join();
    set_page_loader(nullptr);
    if (is_headless) stop_private_display();
}

// The program again in this process, with the command line it was started with: the window's
// "Riavvia Pelmora" once its page could not be loaded again. Everything of this run has ended
// by then (its data-folder claim too); descriptors are close-on-exec.
void start_again(const std::vector<std::string>& command_line) {
    std::vector<char*> args;
    for (const std::string& arg : command_line) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv("/proc/self/exe", args.data());
    std::fprintf(stderr, "pelmora: impossibile riavviare Pelmora: %s\n", os_error_text(errno).c_str());
}

int run_once(int argc, char** argv, const AppOptions& options, bool& restart);

}  // namespace

int run_app(int argc, char** argv, const AppOptions& options) {
    // As given: GTK takes its own options out of argv.
    std::vector<std::string> command_line(argv, argv + argc);
    bool restart = false;
    int code = run_once(argc, argv, options, restart);
    if (restart) start_again(command_line);
    return code;
}

namespace {

int run_once(int argc, char** argv, const AppOptions& options, bool& restart) {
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
        if (auto failed = prepare_headless_process()) return *failed;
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
        report_start_failure("errore durante l'avvio di Pelmora: nessun display disponibile", is_headless);
        return 101;
    }
    // 4. The shell over the managed states. The deadline is made first, so it bounds the
    // tear-down of everything after it.
    ExitDeadline deadline(kExitGrace);
    ManagedStates states(is_headless ? std::optional<Job>(std::move(**task)) : std::nullopt);
    // The temporary names this run gives are journaled; the ones killed runs left go at once,
    // beside the start.
    if (auto data = data_dir_path(); data.ok()) {
        open_temp_journal(*data);
        states.pool.submit([folder = *data] { (void)clean_left_temps(folder); });
    }
    // Page inspection opens its off-screen views through WebKit on the main thread.
    WebKitPageLoader page_loader;
    set_page_loader(&page_loader);
    AppShell shell(config, states.mcp, states.cmd, states.live, states.headless, states.transfers, states.pool,
                   options.extra_commands);
    shell.set_command_observer(options.on_command);
    set_exit_paths(shell, states, deadline);
    shell.set_page_lost_cleanup([&states] {
        kill_all_cmds(states.cmd);
        kill_all_mcp(states.mcp);
    });
    take_stop_signals(shell, is_headless);
    ShowRequests show_requests{owner ? &*owner : nullptr, &shell};
    if (owner && owner->listen_fd() >= 0) answer_show_requests(show_requests);
    if (owner && owner->read_only()) shell.set_notice(read_only_notice(*data_dir_path()));
    shell.set_headless(is_headless);
    shell.set_automation(!is_headless && automation_requested(argc, argv));

    if (auto ready = setup_hook(shell, states.headless, window, is_headless); !ready.ok()) {
        report_start_failure("errore durante l'avvio di Pelmora: " + ready.message(), is_headless);
        deadline.arm(101);
        end_native_work(shell, states, is_headless);
        return 101;
    }
    if (options.on_shell_ready) options.on_shell_ready(shell);
    gtk_main();
    // 5. The exit: every child has been ended by the exit path that ended the loop.
    deadline.arm(shell.exit_code());
    end_native_work(shell, states, is_headless);
    std::fflush(stdout);
    std::fflush(stderr);
    // A headless run ends here, with its code: its children and threads are ended, its output
    // closed, and its engine folder is left for the next run to remove. Taking apart the view,
    // the engine's context and every library's state would only keep the launcher waiting;
    // the engine's processes end when they lose this one. Its private display, which nothing
    // draws on now, is ended first and waited for, so that it takes its socket with it.
    if (is_headless) {
        terminate_private_display();
        _exit(shell.exit_code());
    }
    restart = shell.restart_requested();
    return shell.exit_code();
}

}  // namespace

}  // namespace pelmora
