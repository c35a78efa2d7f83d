// The shell with a test page and a few test commands, for end-to-end tests of the bridge
// itself: replies of every kind, ordering of async replies and events, refused callers.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <unistd.h>

#include "bridge/bridge.h"
#include "platform/app_shell.h"
#include "platform/main_thread.h"
#include "platform/run_app.h"

namespace pelmora {

EmbeddedAssetTable e2e_assets();

namespace {

AppShell* g_shell = nullptr;

CommandResult test_echo(Services&, const Args& args) {
    auto delay = PELMORA_TRY(args.u64("delayMs"));
    auto value = PELMORA_TRY(args.text("value"));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return Reply{Json(value)};
}

CommandResult test_bytes(Services&, const Args&) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    return Reply{Bytes{all}};
}

CommandResult test_error(Services&, const Args&) {
    return make_error("Errore di prova: àèìòù «citazione» \"virgolette\"\nseconda riga");
}

CommandResult test_events(Services& services, const Args& args) {
    auto count = PELMORA_TRY(args.u64("count"));
    auto id = PELMORA_TRY(args.text("id"));
    for (std::uint64_t i = 0; i < count; ++i)
        services.events.emit("cmd-output", Json{{"id", id}, {"stream", "stdout"}, {"line", std::to_string(i)}});
    services.events.emit("cmd-exit", Json{{"id", id}, {"code", nullptr}});
    return Reply{Json(nullptr)};
}

CommandResult test_config(Services&, const Args&) {
    const char* port = std::getenv("PELMORA_E2E_PORT");
    const char* mode = std::getenv("PELMORA_E2E_MODE");
    const char* work = std::getenv("PELMORA_E2E_WORK");
    return Reply{Json{{"port", port ? std::atoi(port) : 0},
                      {"mode", mode ? mode : "test"},
                      {"work", work ? work : ""},
                      {"pid", static_cast<int>(getpid())}}};
}

// Opens a second view of the app's own page, hands it the real token, and answers what
// its attempt to call a command got.
CommandResult test_second_view(Services&, const Args&) {
    struct Outcome {
        std::string title;
    };
    auto outcome = std::make_shared<Outcome>();
    WebKitWebView* second = nullptr;
    run_on_main_and_wait([&] {
        WebKitWebContext* context = webkit_web_view_get_context(g_shell->main_view());
        second =
            WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr)));
        std::string url = "pelmora://localhost/second.html#" + g_shell->token();
        webkit_web_view_load_uri(second, url.c_str());
    });
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        run_on_main_and_wait([&] {
            const char* title = webkit_web_view_get_title(second);
            outcome->title = title ? title : "";
        });
        if (outcome->title.rfind("done:", 0) == 0) break;
    }
    run_on_main_and_wait([&] { g_object_unref(second); });
    return Reply{Json(outcome->title)};
}

CommandResult test_exit(Services& services, const Args& args) {
    auto code = PELMORA_TRY(args.i32("code"));
    services.desktop.request_exit(code);
    return Reply{Json(nullptr)};
}

// A close request on the window `main`, as a window manager's close button sends it.
CommandResult test_close_main(Services&, const Args&) {
    run_on_main_and_wait([] {
        if (GtkWidget* window = g_shell->main_window()) gtk_window_close(GTK_WINDOW(window));
    });
    return Reply{Json(nullptr)};
}

// Whether the window `main` still exists and is shown (a minimised window is shown; a hidden
// one is not, and without a tray nothing brings it back).
CommandResult test_window_state(Services&, const Args&) {
    Json state;
    run_on_main_and_wait([&] {
        GtkWidget* window = g_shell->main_window();
        state = Json{{"exists", window != nullptr}, {"visible", window && gtk_widget_get_visible(window)}};
    });
    return Reply{state};
}

// The longest time the main loop went without running a 10 ms tick, since the last call.
// Only the shell's own time counts: each call's arrival starts the gap afresh, so what WebKit
// does before it hands the call over (receiving a large body, say) is left out. Main thread.
std::atomic<std::int64_t> g_longest_gap_us{0};
std::int64_t g_last_tick_us = 0;

void watch_main_loop() {
    g_last_tick_us = g_get_monotonic_time();
    g_timeout_add(
        10,
        +[](gpointer) -> gboolean {
            std::int64_t now = g_get_monotonic_time();
            std::int64_t gap = now - g_last_tick_us;
            g_last_tick_us = now;
            if (gap > g_longest_gap_us.load()) g_longest_gap_us.store(gap);
            return G_SOURCE_CONTINUE;
        },
        nullptr);
}

CommandResult test_loop_stall(Services&, const Args&) { return Reply{Json(g_longest_gap_us.exchange(0) / 1000)}; }

const CommandSpec kTestCommands[] = {
    {"test_echo", CommandMode::Async, test_echo, 1 << 20},
    {"test_bytes", CommandMode::Async, test_bytes},
    {"test_error", CommandMode::Async, test_error},
    {"test_events", CommandMode::Async, test_events},
    {"test_config", CommandMode::Sync, test_config},
    {"test_second_view", CommandMode::Async, test_second_view},
    {"test_exit", CommandMode::Sync, test_exit},
    {"test_close_main", CommandMode::Async, test_close_main},
    {"test_window_state", CommandMode::Async, test_window_state},
    {"test_loop_stall", CommandMode::Sync, test_loop_stall},
};

}  // namespace

}  // namespace pelmora

int main(int argc, char** argv) {
    pelmora::AppOptions options;
    options.assets = pelmora::e2e_assets;
    options.extra_commands = pelmora::kTestCommands;
    options.on_command = [](std::string_view) { pelmora::g_last_tick_us = g_get_monotonic_time(); };
    options.on_shell_ready = [](pelmora::AppShell& shell) {
        pelmora::g_shell = &shell;
        pelmora::watch_main_loop();
    };
    return pelmora::run_app(argc, argv, options);
}
