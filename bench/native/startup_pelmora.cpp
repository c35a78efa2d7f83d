// pelmora-gui's own start-up, ended when the composer of the first screen is drawn and ready
// for typing: the time from process start to then is the process's wall time, measured from
// outside. With STARTUP_PROFILE set, the page first prints on standard output where its time
// went: when its document arrived, when the composer became ready, the page's own performance
// marks, every command it called (asked, answered, its arguments) and every render React put in
// the page, in milliseconds from the navigation's start; the processor time the page's thread
// had from its document to then and the program's main thread until then (startup_profile.h);
// and the frames and stalls of the program's own main thread.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/app_shell.h"
#include "platform/run_app.h"
#include "startup_profile.h"

namespace {

// Watches the page from its first script on; once the composer's field is there and usable,
// it calls a command of its own name, which ends the process.
constexpr const char* kWatch = R"JS((() => {
  const ready = () => {
    const field = document.querySelector("textarea.composer-field");
    return field !== null && !field.disabled;
  };
  const profile = () => {
    const ms = (t) => Math.round(t);
    const nav = performance.getEntriesByType("navigation")[0];
    const lines = [`profile ready ${ms(performance.now())}`];
    if (nav) lines.push(`profile navigation response ${ms(nav.responseEnd)} dom ${ms(nav.domInteractive)}`);
    for (const m of performance.getEntriesByType("mark")) lines.push(`profile mark ${ms(m.startTime)} ${m.name}`);
    lines.push(...window.__PELMORA_PROFILE__);
    lines.push(`profile origin ${Math.round(performance.timeOrigin)}`);
    console.log(lines.join("\n"));
  };
  const report = () => fetch("pelmora://localhost/__ipc/bench_composer_ready", {
    method: "POST",
    headers: { "x-pelmora-token": window.__PELMORA__.token },
  });
  // The person sees it once the frame that shows the field has been drawn: the next
  // animation frame, and the task after its rendering.
  const drawn = (then) =>
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = then;
      channel.port2.postMessage(0);
    });
  const observer = new MutationObserver(() => {
    if (!ready()) return;
    observer.disconnect();
    drawn(() => {
      if (window.__PELMORA_PROFILE__) profile();
      report();
    });
  });
  observer.observe(document, { childList: true, subtree: true, attributes: true });
})();)JS";

// In the profile, every command call the page makes (when it was asked and answered, and the
// start of its arguments) and every time React puts a render in the page.
constexpr const char* kProfileCalls = R"JS((() => {
  const calls = [];
  window.__PELMORA_PROFILE__ = calls;
  // Each time React puts a render in the page, through the hook its developer tools use.
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    renderers: new Map(),
    inject: () => 1,
    checkDCE() {},
    onScheduleFiberRoot() {},
    onCommitFiberUnmount() {},
    onPostCommitFiberRoot() {},
    onCommitFiberRoot: () => calls.push(`profile react commit ${Math.round(performance.now())}`),
  };
  const fetchFirst = window.fetch;
  window.fetch = function (input, init) {
    const url = String(input instanceof Request ? input.url : input);
    const asked = performance.now();
    const answer = fetchFirst.apply(this, arguments);
    if (url.includes("/__ipc/")) {
      const args = init && typeof init.body === "string" ? init.body.slice(0, 100) : "";
      const note = () =>
        calls.push(`profile call ${Math.round(asked)}-${Math.round(performance.now())} ${url.replace(/^.*\/__ipc\//, "")} ${args}`);
      answer.then(note, note);
    }
    return answer;
  };
})();)JS";

// The shell's own main thread, for the profile. It also answers every request of the page
// (files and commands) and takes in every frame the web process sends: each time the window
// is drawn (when, how long, the area drawn) and every gap of more than 8 ms between turns of a
// high-priority 1 ms timer (how long a request of the page waited for the thread then) are
// printed, in milliseconds from the start of main (`profile process-start`, on the wall clock
// like the page's `profile origin`). The work of taking in a frame shows as a gap just before
// its drawing.
bench::StartupProfile* profile = nullptr;
gint64 draw_began_us = 0;
gint64 last_tick_us = 0;

double since_start(gint64 us) { return profile->since_start(us); }

gboolean on_draw_begin(GtkWidget*, cairo_t* cr, gpointer) {
    draw_began_us = g_get_monotonic_time();
    double x1, y1, x2, y2;
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    std::printf("profile frame at %.1f area %.0fx%.0f", since_start(draw_began_us), x2 - x1, y2 - y1);
    return FALSE;
}

gboolean on_draw_end(GtkWidget*, cairo_t*, gpointer) {
    std::printf(" took %.1f ms\n", (g_get_monotonic_time() - draw_began_us) / 1000.0);
    return FALSE;
}

gboolean on_tick(gpointer) {
    const gint64 now = g_get_monotonic_time();
    if (last_tick_us != 0 && now - last_tick_us > 8000)
        std::printf("profile stall at %.1f for %.1f ms\n", since_start(last_tick_us), (now - last_tick_us) / 1000.0);
    last_tick_us = now;
    return G_SOURCE_CONTINUE;
}

void watch_main_thread(GtkWidget* window) {
    g_signal_connect(window, "draw", G_CALLBACK(on_draw_begin), nullptr);
    g_signal_connect_after(window, "draw", G_CALLBACK(on_draw_end), nullptr);
    g_timeout_add_full(G_PRIORITY_HIGH, 1, on_tick, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    static bench::StartupProfile started;
    if (std::getenv("STARTUP_PROFILE")) profile = &started;
    pelmora::AppOptions options;
    options.on_shell_ready = [](pelmora::AppShell& shell) {
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(shell.main_view());
        WebKitUserScript* script =
            webkit_user_script_new(kWatch, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        if (std::getenv("STARTUP_PROFILE")) {
            watch_main_thread(gtk_widget_get_toplevel(GTK_WIDGET(shell.main_view())));
            profile->watch(shell.main_view());
            webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(shell.main_view()),
                                                                        TRUE);
            WebKitUserScript* flag =
                webkit_user_script_new(kProfileCalls, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, flag);
            webkit_user_script_unref(flag);
        }
    };
    // The process's start on the wall clock; the page's `profile origin` (its navigation's
    // start) is on the same clock, so the two give the time before the page began.
    if (profile) std::printf("profile process-start %lld\n", static_cast<long long>(g_get_real_time() / 1000));
    options.on_command = [](std::string_view name) {
        if (name != "bench_composer_ready") return;
        if (!profile) _exit(0);
        profile->ready();
        // The page's own report reaches standard output a moment after its command.
        g_timeout_add(
            300,
            +[](gpointer) -> gboolean {
                std::fflush(stdout);
                _exit(0);
            },
            nullptr);
    };
    return pelmora::run_app(argc, argv, options);
}
