// The real program with its real page, plus one script run in that page once it is ready: for
// end-to-end tests and benchmarks of what the engine decides (layout, hit testing, timing).
//
// PELMORA_PROBE_SCRIPT names a file holding the body of an async JavaScript function. When the
// selector PELMORA_PROBE_READY (default: the composer's field) matches, the body runs; its
// result is printed as one line `PROBE-RESULT {"value":…,"webPssKb":…}` (the second figure is
// the proportional memory of the web processes right after the script), and the program exits.
// A failure, or no result within PELMORA_PROBE_TIMEOUT_MS (default 60 s), prints
// `PROBE-ERROR <text>`.
//
// With PELMORA_PROBE_AFTER_LOSS (a second script's file), the first result is printed, then the
// page's web processes are killed outright (as an out-of-memory kill ends them), and the second
// script runs in the page loaded after that; its result is the second line, and the program
// exits.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/app_shell.h"
#include "platform/gobject_ptr.h"
#include "platform/run_app.h"

namespace pelmora {
namespace {

struct Probe {
    AppShell* shell = nullptr;
    std::string ready_selector = ".composer-field";
    std::string script;
    // The script for the page after its web process was killed; empty when there is none.
    std::string after_loss;
    gint64 deadline = 0;
    bool polling = false;
    bool started = false;
};

Probe g_probe;

void finish(const std::string& line, int code) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    _exit(code);
}

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Parent of every process, from /proc.
std::map<int, int> parents() {
    std::map<int, int> result;
    DIR* dir = opendir("/proc");
    if (!dir) return result;
    while (dirent* entry = readdir(dir)) {
        int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::string stat = read_file(("/proc/" + std::to_string(pid) + "/stat").c_str());
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        int parent = 0;
        rest >> state >> parent;
        result[pid] = parent;
    }
    closedir(dir);
    return result;
}

long pss_kb(int pid) {
    std::istringstream in(read_file(("/proc/" + std::to_string(pid) + "/smaps_rollup").c_str()));
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> value;
            return value;
        }
    }
    return 0;
}

// This process's descendants that are WebKit web processes.
std::vector<int> web_processes() {
    auto tree = parents();
    std::vector<int> found;
    for (auto [pid, parent] : tree) {
        int up = parent;
        while (up > 1 && up != getpid()) up = tree.count(up) ? tree[up] : 0;
        if (up != getpid()) continue;
        std::string comm = read_file(("/proc/" + std::to_string(pid) + "/comm").c_str());
        if (comm.rfind("WebKitWebProces", 0) == 0) found.push_back(pid);
    }
    return found;
}

long web_pss_kb() {
    long total = 0;
    for (int pid : web_processes()) total += pss_kb(pid);
    return total;
}

gboolean poll_ready(gpointer);

void on_script_done(GObject* view, GAsyncResult* result, gpointer) {
    GErrorHolder error;
    auto value = GObjectPtr<JSCValue>::adopt(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
    if (!value) finish(std::string("PROBE-ERROR ") + error.message(), 1);
    std::string json = "null";
    if (!jsc_value_is_undefined(value.get())) {
        char* text = jsc_value_to_json(value.get(), 0);
        if (text) json = text;
        g_free(text);
    }
    std::string line = "PROBE-RESULT {\"value\":" + json + ",\"webPssKb\":" + std::to_string(web_pss_kb()) + "}";
    if (g_probe.after_loss.empty()) finish(line, 0);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    // The page's engine ends; the second script waits for the page loaded after it.
    for (int pid : web_processes()) kill(pid, SIGKILL);
    g_probe.script = std::exchange(g_probe.after_loss, "");
    g_probe.started = false;
    g_timeout_add(50, poll_ready, nullptr);
}

void run_script() {
    g_probe.started = true;
    webkit_web_view_call_async_javascript_function(g_probe.shell->main_view(), g_probe.script.c_str(), -1, nullptr,
                                                   nullptr, nullptr, nullptr, on_script_done, nullptr);
}

void on_ready_answer(GObject* view, GAsyncResult* result, gpointer) {
    g_probe.polling = false;
    GErrorHolder error;
    auto value = GObjectPtr<JSCValue>::adopt(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
    if (value && jsc_value_to_boolean(value.get()) && !g_probe.started) run_script();
}

gboolean poll_ready(gpointer) {
    if (g_probe.started) return G_SOURCE_REMOVE;
    if (g_probe.polling) return G_SOURCE_CONTINUE;
    g_probe.polling = true;
    gchar* selector = g_strescape(g_probe.ready_selector.c_str(), nullptr);
    std::string check = std::string("!!document.querySelector(\"") + selector + "\")";
    g_free(selector);
    webkit_web_view_evaluate_javascript(g_probe.shell->main_view(), check.c_str(), -1, nullptr, nullptr, nullptr,
                                        on_ready_answer, nullptr);
    return G_SOURCE_CONTINUE;
}

}  // namespace
}  // namespace pelmora

int main(int argc, char** argv) {
    using namespace pelmora;
    const char* script = std::getenv("PELMORA_PROBE_SCRIPT");
    if (!script) {
        std::fprintf(stderr, "PELMORA_PROBE_SCRIPT is not set\n");
        return 2;
    }
    g_probe.script = read_file(script);
    if (const char* ready = std::getenv("PELMORA_PROBE_READY")) g_probe.ready_selector = ready;
    if (const char* after = std::getenv("PELMORA_PROBE_AFTER_LOSS")) g_probe.after_loss = read_file(after);
    const char* timeout = std::getenv("PELMORA_PROBE_TIMEOUT_MS");
    g_probe.deadline = g_get_monotonic_time() + (timeout ? std::atol(timeout) : 60'000) * 1000;
    AppOptions options;
    options.on_shell_ready = [](AppShell& shell) {
        g_probe.shell = &shell;
        g_timeout_add(50, poll_ready, nullptr);
        // The deadline holds for the script too: a frozen page ends the run, never the machine.
        gint64 left_ms = (g_probe.deadline - g_get_monotonic_time()) / 1000;
        g_timeout_add(
            static_cast<guint>(left_ms > 0 ? left_ms : 1),
            +[](gpointer) -> gboolean {
                finish("PROBE-ERROR timed out", 1);
                return G_SOURCE_REMOVE;
            },
            nullptr);
    };
    return run_app(argc, argv, options);
}
