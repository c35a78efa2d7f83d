// pelmora-gui's own start-up, ended when the composer of the first screen is ready for
// typing: the time from process start to then is the process's wall time, measured from
// outside. With STARTUP_PROFILE set, the page first prints on standard output where its time
// went: when its document arrived, when the composer became ready and the page's own
// performance marks, in milliseconds from the navigation's start.
#include <unistd.h>

#include <cstdlib>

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
            webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(shell.main_view()),
                                                                        TRUE);
            WebKitUserScript* flag =
                webkit_user_script_new("window.__PELMORA_PROFILE__ = true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, flag);
            webkit_user_script_unref(flag);
        }
    };
    options.on_command = [](std::string_view name) {
        if (name == "bench_composer_ready") _exit(0);
    };
    return pelmora::run_app(argc, argv, options);
}
