// pelmora-gui's own start-up, ended when the composer of the first screen is ready for
// typing: the time from process start to then is the process's wall time, measured from
// outside. With STARTUP_PROFILE set, the page first prints on standard output where its time
// went: when its document arrived, when the composer became ready, the page's own performance
// marks and every command it called (asked, answered, its arguments), in milliseconds from the
// navigation's start, and the processor time the page's thread had from its document to then.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/app_shell.h"
#include "platform/run_app.h"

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
  const observer = new MutationObserver(() => {
    if (!ready()) return;
    observer.disconnect();
    if (window.__PELMORA_PROFILE__) profile();
    report();
  });
  observer.observe(document, { childList: true, subtree: true, attributes: true });
})();)JS";

// In the profile, every command call the page makes: when it was asked and answered, and the
// start of its arguments.
constexpr const char* kProfileCalls = R"JS((() => {
  const calls = [];
  window.__PELMORA_PROFILE__ = calls;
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

// The processor time of the web process's main thread (the page's own thread), read from the
// kernel's scheduler statistics: unlike the wall clock it does not grow while a loaded machine
// keeps the thread waiting, so two builds compare on a busy machine. Taken when the page's
// document is committed and when the composer is ready; the difference is the page's own work.
struct ThreadTime {
    long long on_cpu = 0;
    long long waiting = 0;
};

ThreadTime web_thread_time() {
    std::vector<long> todo{static_cast<long>(getpid())};
    while (!todo.empty()) {
        const long pid = todo.back();
        todo.pop_back();
        const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
        std::ifstream children(task + "/children");
        for (long child = 0; children >> child;) todo.push_back(child);
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        if (name.rfind("WebKitWebProces", 0) != 0) continue;
        ThreadTime time;
        std::ifstream(task + "/schedstat") >> time.on_cpu >> time.waiting;
        return time;
    }
    return {};
}

ThreadTime committed_time;

}  // namespace

int main(int argc, char** argv) {
    pelmora::AppOptions options;
    options.on_shell_ready = [](pelmora::AppShell& shell) {
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(shell.main_view());
        WebKitUserScript* script =
            webkit_user_script_new(kWatch, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        if (std::getenv("STARTUP_PROFILE")) {
            g_signal_connect(shell.main_view(), "load-changed",
                             G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                                 if (event == WEBKIT_LOAD_COMMITTED) committed_time = web_thread_time();
                             }),
                             nullptr);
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
    static const bool profiling = std::getenv("STARTUP_PROFILE") != nullptr;
    if (profiling) std::printf("profile process-start %lld\n", static_cast<long long>(g_get_real_time() / 1000));
    options.on_command = [](std::string_view name) {
        if (name != "bench_composer_ready") return;
        if (!profiling) _exit(0);
        const ThreadTime now = web_thread_time();
        std::printf("profile page main thread from commit to ready: on cpu %lld ms, waiting for a cpu %lld ms\n",
                    (now.on_cpu - committed_time.on_cpu) / 1000000, (now.waiting - committed_time.waiting) / 1000000);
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
