#include "platform/app_shell.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "base/script_settings.h"
#include "files/byte_transfers.h"
#include "headless/headless_exit.h"
#include "headless/headless_folders.h"
#include "headless/headless_output.h"
#include "platform/keep_awake_logind.h"
#include "platform/main_thread.h"
#include "platform/request_body.h"
#include "platform/scheme_reply.h"
#include "platform/script_dialogs.h"
#include "platform/shell_facilities.h"
#include "platform/test_boxes.h"
#include "platform/tray_sni.h"
#include "platform/web_downloads.h"
#include "shell/shell_commands.h"

namespace pelmora {

namespace {

// A GVariant string that owns `text` without copying it. The queue keeps its texts UTF-8
// without NUL, as a GVariant string must be, so it is taken as trusted (not scanned again).
GVariant* owned_string_variant(std::string text) {
    auto* owned = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->c_str(), owned->size() + 1, [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    GVariant* variant = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
    g_bytes_unref(bytes);
    return variant;
}

constexpr const char* kScheme = "pelmora";
constexpr const char* kOrigin = "pelmora://localhost/";
// The document a headless run loads (the page build writes it beside index.html).
constexpr const char* kHeadlessPage = "headless.html";

std::string random_token() {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

std::string header_value(WebKitURISchemeRequest* request, const char* name) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    return value ? value : "";
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A reference to a request for work that crosses to a worker and back: whichever thread lets
// go last, WebKit's object is released on the main thread.
using HeldRequest = std::shared_ptr<WebKitURISchemeRequest>;
HeldRequest hold_request(WebKitURISchemeRequest* request) {
    g_object_ref(request);
    return HeldRequest(request, [](WebKitURISchemeRequest* held) {
        if (g_main_context_is_owner(g_main_context_default())) g_object_unref(held);
        else post_to_main([held] { g_object_unref(held); });
    });
}

// The bound of an HTTP request's body (a model request with its images, a file sent to
// Telegram); command_table.h has the calls'.
constexpr std::size_t kHttpBodyLimit = std::size_t{256} << 20;

// A body that was over its bound or could not be read.
void finish_body_refusal(WebKitURISchemeRequest* request, BodyStatus status, const std::string& what,
                         std::size_t limit) {
    if (status == BodyStatus::TooLarge)
        finish_scheme_error(request, 413, "Richiesta troppo grande per " + what + " (" + body_limit_text(limit) + ")");
    else finish_scheme_error(request, 400, "Impossibile leggere la richiesta per " + what);
}

}  // namespace

// The desktop facilities as the command bodies see them.
class AppShell::GtkDesktop final : public Desktop {
public:
    explicit GtkDesktop(AppShell& shell) : shell_(shell) {}

    Result<void> open_path(const std::string& path) override { return open_path_with_desktop(path); }
    Result<void> reveal_path(const std::string& path) override { return reveal_path_with_desktop(path); }
    Result<void> open_in_text_editor(const std::string& path) override {
        return open_in_text_editor_with_desktop(path);
    }

    Result<void> set_close_to_tray(bool on) override {
        shell_.set_close_to_tray_flag(on);
        Result<void> result;
        run_on_main_and_wait([&] {
            if (!on) {
                tray_.reset();
                shell_.set_tray_host_available(false);
                shell_.show_main_window();
                return;
            }
            if (tray_) return;
            TrayOptions options;
            GList* icons = gtk_window_get_default_icon_list();
            options.icon = tray_image_from_pixbuf(icons ? static_cast<GdkPixbuf*>(icons->data) : nullptr);
            g_list_free(icons);
            options.icon_name = "pelmora";
            auto made = TrayIcon::create(
                std::move(options), [&shell = shell_] { shell.show_main_window(); },
                [&shell = shell_] { shell.request_exit(0); },
                [&shell = shell_](bool available) { shell.set_tray_host_available(available); });
            if (!made.ok()) {
                result = made.take_error();
                return;
            }
            tray_ = std::move(*made);
        });
        return result;
    }
    void keep_awake(bool on) override { keep_awake_.set(on); }
    void request_exit(int code) override {
        post_to_main([&shell = shell_, code] { shell.request_exit(code); });
    }

    void choose_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) override {
        choose_folder_over(title, main_gtk_window(), std::move(done));
    }
    Result<void> open_url(const std::string& url) override { return open_url_with_desktop(url); }
    WindowState window_state() override { return window_state_of(main_gtk_window()); }
    void notify(const std::string& title, const std::string& body) override { notify_with_desktop(title, body); }
    void keep_draft(const std::string& chat, const std::string& text) override {
        shell_.kept_chat_ = chat;
        shell_.kept_draft_ = text;
    }
    PageRecovery page_recovery() override {
        PageRecovery recovery{std::exchange(shell_.lost_reason_, std::nullopt), shell_.kept_chat_, shell_.kept_draft_};
        return recovery;
    }

private:
    GtkWindow* main_gtk_window() const { return shell_.window_ ? GTK_WINDOW(shell_.window_) : nullptr; }

    AppShell& shell_;
    std::unique_ptr<TrayIcon> tray_;  // main thread only
    KeepAwake keep_awake_;
};

AppShell::AppShell(const ShellConfig& config, McpState& mcp, CmdState& cmd, LiveState& live, HeadlessState& headless,
                   ByteTransfers& transfers, WorkerPool& pool, std::span<const CommandSpec> extra_commands)
    : config_(config),
      pool_(pool),
      token_(random_token()),
      events_([this](EventQueue::Batch batch) {
          if (!view_) {
              post_to_main([this] { events_.delivered(); });
              return;
          }
          // As arguments of a call, which reach the page as strings without passing through
          // the script parser (the queue keeps them UTF-8 without NUL, as a GVariant string
          // must be).
          GVariantBuilder args;
          g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&args, "{sv}", "records", owned_string_variant(std::move(batch.records)));
          g_variant_builder_add(&args, "{sv}", "lines", owned_string_variant(std::move(batch.lines)));
          static constexpr char kBody[] = "window.__PELMORA__.__deliver(records, lines);";
          // The engine reads the arguments but does not take the floating reference: left
          // floating, every batch's text would stay in memory for good.
          GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
          webkit_web_view_call_async_javascript_function(view_, kBody, -1, arguments, nullptr, nullptr,
                                                         scripts_cancel_.get(), on_events_run, this);
          g_variant_unref(arguments);
      }),
      desktop_(std::make_unique<GtkDesktop>(*this)),
      services_{mcp, cmd, live, headless, events_, *desktop_, transfers},
      dispatcher_(services_, pool, extra_commands) {}

// Shutting down cancels the batch calls still running; their answers then touch nothing.
AppShell::~AppShell() { g_cancellable_cancel(scripts_cancel_.get()); }

void AppShell::on_events_run(GObject* view, GAsyncResult* result, gpointer self) {
    GErrorHolder error;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, error.out());
    if (value) g_object_unref(value);
    if (error.error && g_error_matches(error.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    static_cast<AppShell*>(self)->events_.delivered();
}

Desktop& AppShell::desktop() { return *desktop_; }

WebKitWebContext* AppShell::make_context(const std::optional<std::string>& data_dir) {
    // The engine's folders are always ours: a folder it cannot take (a name that is not UTF-8
    // would become an empty one, and the engine would write into the current folder) or none
    // at all gives it no folder, its data then living in memory only.
    GObjectPtr<WebKitWebsiteDataManager> manager;
    if (data_dir && engine_can_take_folder(*data_dir)) {
        if (gchar* name = g_filename_to_utf8(data_dir->c_str(), -1, nullptr, nullptr, nullptr)) {
            g_free(name);
            manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
                "base-data-directory", data_dir->c_str(), "base-cache-directory", data_dir->c_str(), nullptr));
        }
    }
    if (!manager) manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
    auto context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    webkit_web_context_register_uri_scheme(context.get(), kScheme, on_scheme_request, this, nullptr);
    // The app saves nothing through the engine; a download would land in the home folder.
    refuse_downloads(context.get());
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    contexts_.push_back(context);
    return context.get();
}

// A WebDriver server (WebKitWebDriver) starts the program with `--automation`; its session
// then drives the main view, the only view the program hands out.
void AppShell::allow_automation(WebKitWebContext* context) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    auto on_started = +[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* self = static_cast<AppShell*>(data);
        unsigned major = 0, minor = 0, micro = 0;
        std::sscanf(self->config_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "pelmora");
        webkit_application_info_set_version(info, major, minor, micro);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        auto on_create = +[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
            return static_cast<AppShell*>(data)->view_;
        };
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_create), self);
    };
    g_signal_connect(context, "automation-started", G_CALLBACK(on_started), this);
}

WebKitWebView* AppShell::make_view(WebKitWebContext* context, bool automated) {
    auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // The internals object the page finds before its own scripts run (web/injected/shellInternals.ts).
    // It says whether this run has a headless task, so a window's page starts its screens
    // without first asking for a task it does not have.
    std::string source = script_with_settings(
        main_view_script(), {{"token", token_}, {"version", config_.version}, {"headless", headless_}});
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content.get(), "is-controlled-by-automation", automated, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(
        settings, developer_tools_enabled(kAutomationBuilt, g_getenv("PELMORA_DEVTOOLS")));
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    // Nothing in the program goes full screen; without the feature nothing an answer holds
    // can cover the window through it.
    webkit_settings_set_enable_fullscreen(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    // A page that loaded anew has not heard of events that were already waiting, and sends
    // none of the pieces an earlier page left unfinished.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         auto* shell = static_cast<AppShell*>(self);
                         if (event == WEBKIT_LOAD_STARTED) shell->services_.transfers.drop_all();
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         shell->events_.renotify();
                         if (std::exchange(shell->reloading_, false))
                             std::fprintf(stderr, "pelmora: la pagina è stata caricata di nuovo\n");
                     }),
                     this);
    return view;
}

void AppShell::load_main_page(const WindowSettings& settings) {
    page_url_ = std::string(kOrigin) + settings.page;
    first_load_ = page_url_;
    webkit_web_view_load_uri(view_, first_load_->c_str());
}

namespace {

std::string page_loss_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "il suo processo ha superato il limite di memoria";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "il suo processo è stato chiuso";
        case WEBKIT_WEB_PROCESS_CRASHED:
        default:
            // An out-of-memory kill by the system ends the process as a crash does.
            return "il suo processo si è interrotto, forse per mancanza di memoria";
    }
}

}  // namespace

void AppShell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    static_cast<AppShell*>(data)->page_lost(page_loss_reason(reason));
}

// The page's web process ended: the window would keep its last picture and answer nothing.
// The page is loaded again (the navigation lock lets that one load through) and learns why
// when it starts, with the draft it kept; a page that keeps ending is left to the person.
void AppShell::page_lost(const std::string& why) {
    if (exiting_ || !view_) return;
    if (headless_) {
        // The task's page is gone with its run: the run ends as failed.
        headless_message("la pagina si è chiusa (" + why + ")");
        exit_with_cleanup(1);
        return;
    }
    std::fprintf(stderr, "pelmora: la pagina si è chiusa (%s)\n", why.c_str());
    // What the page had started ends with it: nobody is left to read its output or stop it.
    if (page_lost_cleanup_) page_lost_cleanup_();
    if (!losses_.reload_allowed(PageLosses::Clock::now())) {
        show_page_loss_bar(why);
        return;
    }
    lost_reason_ = why;
    load_page_again();
}

void AppShell::load_page_again() {
    if (loss_bar_) {
        gtk_widget_destroy(loss_bar_);
        loss_bar_ = nullptr;
    }
    first_load_ = page_url_;
    reloading_ = true;
    webkit_web_view_load_uri(view_, page_url_.c_str());
}

namespace {
constexpr int kReloadResponse = 1;
constexpr int kRestartResponse = 2;
}  // namespace

// The page ended again and again: the window says so above the dead page and offers a load by
// hand or a new start of the program.
void AppShell::show_page_loss_bar(const std::string& why) {
    std::fprintf(stderr, "pelmora: la pagina si è chiusa di nuovo e non viene ricaricata da sola\n");
    if (!column_) return;
    if (loss_bar_) gtk_widget_destroy(loss_bar_);
    loss_bar_ = gtk_info_bar_new();
    gtk_info_bar_set_message_type(GTK_INFO_BAR(loss_bar_), GTK_MESSAGE_ERROR);
    std::string text = "La pagina di Pelmora si è chiusa di nuovo (" + why +
                       ") e non viene più ricaricata da sola. Puoi ricaricarla o riavviare Pelmora.";
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(loss_bar_))), label);
    gtk_info_bar_add_button(GTK_INFO_BAR(loss_bar_), "Ricarica la pagina", kReloadResponse);
    gtk_info_bar_add_button(GTK_INFO_BAR(loss_bar_), "Riavvia Pelmora", kRestartResponse);
    g_signal_connect(loss_bar_, "response", G_CALLBACK(+[](GtkInfoBar*, gint response, gpointer data) {
                         auto* self = static_cast<AppShell*>(data);
                         if (response == kReloadResponse) {
                             self->lost_reason_ = "ricaricata a mano dopo più chiusure";
                             self->load_page_again();
                         } else if (response == kRestartResponse) {
                             self->request_restart();
                         }
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(column_), loss_bar_, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(column_), loss_bar_, 0);
    gtk_widget_show_all(loss_bar_);
    log_box_for_tests(gtk_info_bar_get_action_area(GTK_INFO_BAR(loss_bar_)), "page-lost", "", text);
}

// The application's icon is the page's own /icon.png: the default icon of every window (and
// of the tray).
void AppShell::set_default_icon() {
    auto icon = serve_page_file("/icon.png");
    if (!icon || icon->key != "/icon.png") return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->body.data()), icon->body.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(pixbuf);
    }
    g_object_unref(loader);
}

Result<void> AppShell::create_main_window(const WindowSettings& settings) {
    auto folder = prepare_window_engine_folder();
    WebKitWebContext* context = make_context(folder.ok() ? std::optional<std::string>(*folder) : std::nullopt);
    if (automation_) allow_automation(context);
    view_ = make_view(context, automation_);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), settings.width, settings.height);
    GdkGeometry geometry{};
    geometry.min_width = settings.min_width;
    geometry.min_height = settings.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window_), settings.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), settings.decorated);
    // A column: the bars the window may show above the page, then the page.
    column_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (!notice_.empty()) {
        GtkWidget* bar = gtk_info_bar_new();
        gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_WARNING);
        GtkWidget* label = gtk_label_new(notice_.c_str());
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), label);
        gtk_box_pack_start(GTK_BOX(column_), bar, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(column_), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), column_);
    take_script_dialogs(view_, ScriptDialogs::Native);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    load_main_page(settings);
    // The icon is read while the engine starts the page's processes, and set before the
    // window is first shown.
    set_default_icon();
    gtk_widget_show_all(window_);
    if (settings.focused) gtk_window_present(GTK_WINDOW(window_));
    return {};
}

Result<void> AppShell::create_hidden_window(const WindowSettings& settings, const std::string& data_dir) {
    WebKitWebContext* context = make_context(data_dir);
    view_ = make_view(context);
    // An off-screen window: the page counts as visible, so its timers run at full rate.
    window_ = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window_), settings.width, settings.height);
    gtk_widget_set_size_request(GTK_WIDGET(view_), settings.width, settings.height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    take_script_dialogs(view_, ScriptDialogs::Dismissed);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    // The task's page: the window's document without the first screen's styles, fonts and
    // scripts, which a run that draws nothing would only read and compile.
    WindowSettings task_page = settings;
    task_page.page = kHeadlessPage;
    load_main_page(task_page);
    gtk_widget_show_all(window_);
    return {};
}

// The page's files are read from the blob in the program's file, whose pages are then dropped
// from this process: the window asks for each file about once, and the kernel maps far more
// of the blob than the file it reads. They are dropped once the window has stopped asking
// (a second without a file), so the files of one start share one mapping and one drop.
constexpr unsigned kPageBlobQuietMs = 1000;

std::optional<AssetAnswer> AppShell::serve_page_file(std::string_view path) {
    auto answer = serve_asset(config_.assets, path);
    if (config_.assets.file_mapped_size != 0) {
        if (!page_blob_pages_)
            page_blob_pages_.emplace(config_.assets.blob, config_.assets.file_mapped_size, kPageBlobQuietMs);
        page_blob_pages_->read_done();
    }
    return answer;
}

void AppShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<AppShell*>(self)->handle_request(request);
}

bool AppShell::caller_allowed(WebKitURISchemeRequest* request) const {
    if (!view_ || webkit_uri_scheme_request_get_web_view(request) != view_) return false;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::strcmp(method, "POST") != 0) return false;
    std::string token = header_value(request, "x-pelmora-token");
    return token.size() == token_.size() && sodium_memcmp(token.data(), token_.data(), token.size()) == 0;
}

void AppShell::handle_request(WebKitURISchemeRequest* request) {
    const char* raw_uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string uri = raw_uri ? raw_uri : "";
    std::string path = raw_path ? raw_path : "";
    if (!starts_with(uri, kOrigin)) {
        finish_scheme_error(request, 404, "Not found");
        return;
    }
    bool is_call = starts_with(path, "/__ipc/") || starts_with(path, "/__shell/") || starts_with(path, "/__http/") ||
                   starts_with(path, "/__http_cancel/") || starts_with(path, "/__http_end/");
    if (is_call) {
        if (!caller_allowed(request)) {
            finish_scheme_error(request, 403, "Accesso negato");
            return;
        }
        if (starts_with(path, "/__ipc/")) return handle_call(request, path.substr(7), false);
        if (starts_with(path, "/__shell/")) return handle_call(request, path.substr(9), true);
        if (starts_with(path, "/__http/")) {
            std::string meta = header_value(request, "x-pelmora-http");
            auto held = hold_request(request);
            read_request_body_async(
                request, kHttpBodyLimit, [this, held, id = path.substr(8), meta](BodyStatus status, BodyChunks body) {
                    if (status != BodyStatus::Complete) {
                        finish_body_refusal(held.get(), status, "la richiesta HTTP", kHttpBodyLimit);
                        return;
                    }
                    // Joined on a worker (it may be large), started back on the main thread.
                    auto chunks = std::make_shared<BodyChunks>(std::move(body));
                    pool_.submit([this, held, id, meta, chunks] {
                        auto joined = std::make_shared<std::string>(std::move(*chunks).join());
                        post_to_main(
                            [this, held, id, meta, joined] { http_.start(held.get(), id, meta, std::move(*joined)); });
                    });
                });
            return;
        }
        if (starts_with(path, "/__http_end/")) {
            finish_scheme_request(request, 200, "application/json", http_.ending(path.substr(12)));
            return;
        }
        http_.cancel(path.substr(15));
        finish_scheme_request(request, 200, "application/json", "null");
        return;
    }
    // The embedded page (read-only, so any method gets the same answer).
    auto answer = serve_page_file(path.empty() ? "/" : path);
    if (!answer) {
        finish_scheme_error(request, 404, "Not found");
        return;
    }
    HeaderList headers;
    if (answer->csp) headers.emplace_back("Content-Security-Policy", *answer->csp);
    finish_scheme_request(request, 200, answer->content_type, std::move(answer->body), headers);
}

void AppShell::handle_call(WebKitURISchemeRequest* request, const std::string& name, bool shell_operation) {
    if (!shell_operation && command_observer_) command_observer_(name);
    const CommandSpec* entry = shell_operation ? dispatcher_.find_shell_operation(name) : dispatcher_.find(name);
    if (!entry) {
        if (shell_operation) finish_scheme_error(request, 400, "Funzione non disponibile: " + name);
        else finish_scheme_error(request, 404, command_not_found(name));
        return;
    }
    CallBody call;
    call.raw = starts_with(header_value(request, "content-type"), "application/octet-stream");
    if (call.raw) {
        SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
        SoupMessageHeadersIter iter;
        const char *key, *value;
        soup_message_headers_iter_init(&iter, headers);
        while (soup_message_headers_iter_next(&iter, &key, &value)) {
            std::string lower = key;
            for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
            call.headers[lower] = value;
        }
    }
    auto held = hold_request(request);
    // Answers on the main thread, from whichever thread the command ends on.
    auto reply = [held](CommandResult result) {
        auto finish = [held](CommandResult done) { finish_scheme_reply(held.get(), wire_reply(std::move(done))); };
        if (g_main_context_is_owner(g_main_context_default())) {
            finish(std::move(result));
            return;
        }
        auto shared = std::make_shared<CommandResult>(std::move(result));
        post_to_main([finish, shared] { finish(std::move(*shared)); });
    };
    // The body arrives chunk by chunk on the loop. A small one is decoded here (in well under
    // a millisecond, and never deeper than the nesting limit) and its command runs as it
    // always has; a large one is joined, decoded and its command run on a worker.
    read_request_body_async(
        request, entry->max_body,
        [this, held, entry, reply, call = std::move(call)](BodyStatus status, BodyChunks body) mutable {
            if (status != BodyStatus::Complete) {
                std::string what = entry->mode == CommandMode::Shell ? "la funzione `" : "il comando `";
                finish_body_refusal(held.get(), status, what + std::string(entry->name) + "`", entry->max_body);
                return;
            }
            if (body.size() <= kInlineBytes) {
                call.bytes = std::move(body).join();
                auto payload = decode_payload(entry->name, std::move(call));
                if (!payload.ok()) reply(payload.take_error());
                else dispatcher_.run(*entry, std::move(*payload), reply);
                return;
            }
            auto task = std::make_shared<std::pair<CallBody, BodyChunks>>(std::move(call), std::move(body));
            pool_.submit([this, entry, reply, task] {
                task->first.bytes = std::move(task->second).join();
                dispatcher_.run_call(*entry, std::move(task->first), reply,
                                     [](std::function<void()> main_task) { post_to_main(std::move(main_task)); });
            });
        });
}

// The main view takes one navigation: the app's own first load. Every later one (a link
// opened with any button or key, a dropped file or link, a form, window.open, a reload) is
// refused, so nothing an answer holds can close the open chat; the page opens outside links
// itself, through its link rule, once the person can see where they lead.
gboolean AppShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
    auto* self = static_cast<AppShell*>(data);
    if (ignore_download_response(decision, type)) return TRUE;
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->first_load_) {
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        bool first = uri != nullptr && *self->first_load_ == uri &&
                     webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER &&
                     !webkit_navigation_action_is_user_gesture(action);
        self->first_load_.reset();
        if (first) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean AppShell::on_delete_event(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<AppShell*>(data);
    if (!self->close_to_tray() || self->exiting_) return FALSE;
    // Without a tray host the window could not come back once hidden: minimise instead.
    if (self->tray_host_) gtk_widget_hide(window);
    else gtk_window_iconify(GTK_WINDOW(window));
    return TRUE;
}

void AppShell::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<AppShell*>(data);
    self->window_ = nullptr;
    self->column_ = nullptr;
    self->loss_bar_ = nullptr;
    self->view_ = nullptr;
    self->run_exit_event();
}

// Followed for as long as close-to-tray is on. A tray that goes away while the window is
// hidden in it would leave no way back: the window returns, minimised.
void AppShell::set_tray_host_available(bool available) {
    tray_host_ = available;
    if (available || !window_ || !close_to_tray() || exiting_ || gtk_widget_get_visible(window_)) return;
    gtk_window_iconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
}

void AppShell::show_main_window() {
    if (!window_) return;
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
}

void AppShell::request_exit(int code) {
    exit_code_ = code;
    run_exit_event();
}

void AppShell::request_restart() {
    restart_ = true;
    request_exit(0);
}

void AppShell::run_exit_event() {
    if (exiting_) return;
    exiting_ = true;
    if (exit_cleanup_) exit_cleanup_();
    gtk_main_quit();
}

bool automation_requested(int argc, char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) return true;
    }
    return false;
}

Result<void> open_url_with_desktop(const std::string& url) {
    static constexpr const char* kAllowed[] = {"http:", "https:", "mailto:", "tel:"};
    bool allowed = false;
    for (const char* prefix : kAllowed) {
        if (g_ascii_strncasecmp(url.c_str(), prefix, std::strlen(prefix)) == 0) allowed = true;
    }
    if (!allowed) return make_error("URL non consentito: " + url);
    GErrorHolder error;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out()))
        return make_error(std::string("Impossibile aprire ") + url + ": " + error.message());
    return {};
}

}  // namespace pelmora
