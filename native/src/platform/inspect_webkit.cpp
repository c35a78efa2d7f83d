#include "platform/inspect_webkit.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>

#include "platform/gobject_ptr.h"
#include "platform/main_thread.h"
#include "platform/web_downloads.h"

namespace pelmora {

namespace {

struct PendingSnapshot {
    GObjectPtr<WebKitWebView> view;
    std::shared_ptr<ScreenshotSender> sender;
};

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

ScreenshotOutcome png_of(cairo_surface_t* surface) {
    std::string png;
    cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_png, &png);
    if (status != CAIRO_STATUS_SUCCESS) {
        return make_error(std::string("Screenshot non riuscito: ") + cairo_status_to_string(status));
    }
    return png;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingSnapshot> pending(static_cast<PendingSnapshot*>(data));
    GErrorHolder error;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, error.out());
    if (!surface) {
        pending->sender->send(make_error(std::string("Screenshot non riuscito: ") + error.message()));
        return;
    }
    pending->sender->send(png_of(surface));
    cairo_surface_destroy(surface);
}

// What the view refused for the page, written on the main thread and read by the inspection;
// a page that loops on alert() or downloads keeps only the first ones.
class RefusedLog {
public:
    static constexpr std::size_t kMaxEach = 200;

    void add_download(std::string uri) {
        std::lock_guard lock(mutex_);
        if (refused_.downloads.size() < kMaxEach) refused_.downloads.push_back(std::move(uri));
    }
    void add_dialog(DismissedDialog dialog) {
        std::lock_guard lock(mutex_);
        if (refused_.dialogs.size() < kMaxEach) refused_.dialogs.push_back(std::move(dialog));
    }
    RefusedByView copy() const {
        std::lock_guard lock(mutex_);
        return refused_;
    }

private:
    mutable std::mutex mutex_;
    RefusedByView refused_;
};

const char* dialog_kind(WebKitScriptDialogType type) {
    switch (type) {
        case WEBKIT_SCRIPT_DIALOG_ALERT: return "alert";
        case WEBKIT_SCRIPT_DIALOG_CONFIRM: return "confirm";
        case WEBKIT_SCRIPT_DIALOG_PROMPT: return "prompt";
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: return "beforeunload";
    }
    return "dialog";
}

// A dialog would stop the page's scripts until someone answered it, and nobody sees this
// view: each is answered at once as if dismissed (confirm false, prompt null, the page stays
// on beforeunload).
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    const char* message = webkit_script_dialog_get_message(dialog);
    static_cast<RefusedLog*>(data)->add_dialog({dialog_kind(type), message ? message : ""});
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    std::string uri;
    if (!ignore_download_response(decision, type, &uri)) return FALSE;
    static_cast<RefusedLog*>(data)->add_download(std::move(uri));
    return TRUE;
}

class WebKitInspectorWindow : public InspectorWindow {
public:
    WebKitInspectorWindow(GtkWidget* window, GObjectPtr<WebKitWebView> view, std::shared_ptr<RefusedLog> refused)
        : window_(window), view_(std::move(view)), refused_(std::move(refused)) {}

    // The view's web process is ended outright: a page that spins never reads the engine's
    // polite close, and its process would burn a core until the engine gave up on it.
    ~WebKitInspectorWindow() override {
        post_to_main([window = window_, view = std::move(view_)] {
            webkit_web_view_stop_loading(view.get());
            webkit_web_view_terminate_web_process(view.get());
            gtk_widget_destroy(window);
        });
    }

    Result<void> capture_screenshot(ScreenshotSender sender) override {
        auto shared = std::make_shared<ScreenshotSender>(std::move(sender));
        post_to_main([view = view_, shared] {
            auto pending = std::make_unique<PendingSnapshot>(PendingSnapshot{view, shared});
            webkit_web_view_get_snapshot(view.get(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                         nullptr, on_snapshot, pending.release());
        });
        return {};
    }

    RefusedByView refused() const override { return refused_->copy(); }

private:
    GtkWidget* window_;  // touched on the main thread only
    GObjectPtr<WebKitWebView> view_;
    std::shared_ptr<RefusedLog> refused_;  // also held by the view's signal handlers
};

}  // namespace

Result<std::unique_ptr<InspectorWindow>> WebKitPageLoader::open_inspector(const InspectorWindowSpec& window_spec) {
    Result<std::unique_ptr<InspectorWindow>> built = make_error("nessun display disponibile");
    run_on_main_and_wait([&] {
        if (!gdk_display_get_default()) return;
        auto context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
        auto refused = std::make_shared<RefusedLog>();
        refuse_downloads(context.get(),
                         [refused](WebKitWebView*, const std::string& uri) { refused->add_download(uri); });
        auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
        WebKitUserScript* script =
            webkit_user_script_new(window_spec.script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);

        // The view holds its own references to the context and the content manager.
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                                  "user-content-manager", content.get(), nullptr));
        auto held = GObjectPtr<WebKitWebView>::ref(view);
        // The handlers keep the log alive for as long as the view lives.
        auto* for_view = new std::shared_ptr<RefusedLog>(refused);
        g_object_set_data_full(
            G_OBJECT(view), "pelmora-refused", for_view,
            +[](gpointer data) { delete static_cast<std::shared_ptr<RefusedLog>*>(data); });
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), for_view->get());
        g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), for_view->get());
        // An off-screen window: rendered like a shown one (timers are not throttled), never
        // on any screen, without focus or a taskbar entry.
        GtkWidget* window = gtk_offscreen_window_new();
        gtk_window_set_title(GTK_WINDOW(window), window_spec.title.c_str());
        gtk_widget_set_name(window, window_spec.label.c_str());
        gtk_widget_set_size_request(GTK_WIDGET(view), window_spec.width, window_spec.height);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
        webkit_web_view_load_uri(view, window_spec.url.c_str());
        built =
            std::unique_ptr<InspectorWindow>(std::make_unique<WebKitInspectorWindow>(window, std::move(held), refused));
    });
    return built;
}

}  // namespace pelmora
