// The windowed shell: the main window with its web view, the app scheme that serves the
// embedded page and carries the command bridge, events to the page, and the desktop
// facilities the page and the commands use.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/worker_pool.h"
#include "bridge/desktop.h"
#include "platform/event_queue.h"
#include "platform/gobject_ptr.h"
#include "platform/http_proxy.h"
#include "platform/mapped_pages.h"
#include "shell/dispatcher.h"
#include "shell/page_losses.h"
#include "shell/shell_config.h"

namespace pelmora {

class AppShell {
public:
    AppShell(const ShellConfig& config, McpState& mcp, CmdState& cmd, LiveState& live, HeadlessState& headless,
             ByteTransfers& transfers, WorkerPool& pool, std::span<const CommandSpec> extra_commands = {});
    ~AppShell();
    AppShell(const AppShell&) = delete;
    AppShell& operator=(const AppShell&) = delete;

    // The window `main`, shown; or, for a headless run, hidden off-screen with the browser
    // data kept in `data_dir`.
    Result<void> create_main_window(const WindowSettings& settings);
    Result<void> create_hidden_window(const WindowSettings& settings, const std::string& data_dir);

    EventQueue& events() { return events_; }
    Desktop& desktop();

    // Called on the exit event, before the loop ends (the run-event clean-up).
    void set_exit_cleanup(std::function<void()> cleanup) { exit_cleanup_ = std::move(cleanup); }
    void set_command_observer(std::function<void(std::string_view)> observer) {
        command_observer_ = std::move(observer);
    }
    // Ends the loop after the exit clean-up; the process then exits with `code`.
    void request_exit(int code);
    int exit_code() const { return exit_code_; }
    // Ends the loop as request_exit does, for the program to be started again.
    void request_restart();
    bool restart_requested() const { return restart_; }
    // What ends with a page whose web process ended (its commands and servers), before the
    // page is loaded again.
    void set_page_lost_cleanup(std::function<void()> cleanup) { page_lost_cleanup_ = std::move(cleanup); }

    void show_main_window();
    void set_close_to_tray_flag(bool on) { close_to_tray_.store(on); }
    bool close_to_tray() const { return close_to_tray_.load(); }
    // Whether a tray host shows the icon; without one, closing minimises instead of hiding.
    void set_tray_host_available(bool available);
    void set_headless(bool headless) { headless_ = headless; }
    // Lets a WebDriver session drive the main window (test builds only; a release ignores it).
    // Call before create_main_window.
    void set_automation(bool on) { automation_ = on && kAutomationBuilt; }
    // A line the main window shows above the page for its whole life (a read-only data folder).
    void set_notice(std::string text) { notice_ = std::move(text); }
    static constexpr bool kAutomationBuilt =
#ifdef PELMORA_TEST_HOOKS
        true;
#else
        false;
#endif
    bool headless() const { return headless_; }

    WebKitWebView* main_view() const { return view_; }
    GtkWidget* main_window() const { return window_; }
    const std::string& token() const { return token_; }

private:
    class GtkDesktop;

    WebKitWebContext* make_context(const std::optional<std::string>& data_dir);
    WebKitWebView* make_view(WebKitWebContext* context, bool automated = false);
    void allow_automation(WebKitWebContext* context);
    void load_main_page(const WindowSettings& settings);
    void set_default_icon();
    std::optional<AssetAnswer> serve_page_file(std::string_view path);

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    void handle_request(WebKitURISchemeRequest* request);
    // A command (/__ipc/) or a shell operation (/__shell/): one path through the bridge's table.
    void handle_call(WebKitURISchemeRequest* request, const std::string& name, bool shell_operation);
    bool caller_allowed(WebKitURISchemeRequest* request) const;

    static void on_events_run(GObject* view, GAsyncResult* result, gpointer self);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
    void page_lost(const std::string& why);
    void load_page_again();
    void show_page_loss_bar(const std::string& why);
    static gboolean on_delete_event(GtkWidget* window, GdkEvent* event, gpointer self);
    static void on_destroy(GtkWidget* window, gpointer self);
    void run_exit_event();

    const ShellConfig& config_;
    WorkerPool& pool_;
    std::string token_;
    // Cancels the event batches' scripts when the shell goes (declared before events_ uses it).
    GObjectPtr<GCancellable> scripts_cancel_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    EventQueue events_;
    std::unique_ptr<GtkDesktop> desktop_;
    Services services_;
    Dispatcher dispatcher_;
    HttpProxy http_;
    std::vector<GObjectPtr<WebKitWebContext>> contexts_;
    // The embedded page's pages of the program's file, dropped once the window stops asking
    // for files (none when the page is in ordinary memory).
    std::optional<QuietPageDropper> page_blob_pages_;
    GtkWidget* window_ = nullptr;
    // The window's column: the bars above the page, then the page.
    GtkWidget* column_ = nullptr;
    GtkWidget* loss_bar_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::atomic<bool> close_to_tray_{false};
    bool tray_host_ = false;
    // The address of the app's page, and of the load the navigation lock lets through until it
    // is decided (the first one, or one after the page's web process ended); none after.
    std::string page_url_;
    std::optional<std::string> first_load_;
    // After the page's web process ended: why (told once to the page loaded again) and the
    // draft the page kept beside the window as the person typed.
    PageLosses losses_;
    std::optional<std::string> lost_reason_;
    std::string kept_chat_;
    std::string kept_draft_;
    std::function<void()> page_lost_cleanup_;
    bool restart_ = false;
    // A load after a loss is under way (said on stderr once it has finished).
    bool reloading_ = false;
    bool headless_ = false;
    bool automation_ = false;
    std::string notice_;
    bool exiting_ = false;
    int exit_code_ = 0;
    std::function<void()> exit_cleanup_;
    std::function<void(std::string_view)> command_observer_;
};

// True when the command line asks for a WebDriver session (`--automation`).
bool automation_requested(int argc, char* const* argv);

// The main view's start-up script as built from web/injected/mainView.ts, embedded at build
// time (native/tools/embed_text.cmake); it is run with its settings (base/script_settings.h).
std::string_view main_view_script();

// Opens a URL with the desktop's handler; only http, https, mailto and tel.
Result<void> open_url_with_desktop(const std::string& url);

}  // namespace pelmora
