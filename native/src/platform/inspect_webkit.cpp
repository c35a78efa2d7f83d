#include "platform/inspect_webkit.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "platform/gobject_ptr.h"
#include "platform/main_thread.h"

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

class WebKitInspectorWindow : public InspectorWindow {
public:
    WebKitInspectorWindow(GtkWidget* window, GObjectPtr<WebKitWebView> view)
        : window_(window), view_(std::move(view)) {}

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

private:
    GtkWidget* window_;  // touched on the main thread only
    GObjectPtr<WebKitWebView> view_;
};

}  // namespace

Result<std::unique_ptr<InspectorWindow>> WebKitPageLoader::open_inspector(const InspectorWindowSpec& window_spec) {
    Result<std::unique_ptr<InspectorWindow>> built = make_error("nessun display disponibile");
    run_on_main_and_wait([&] {
        if (!gdk_display_get_default()) return;
        auto context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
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
        // An off-screen window: rendered like a shown one (timers are not throttled), never
        // on any screen, without focus or a taskbar entry.
        GtkWidget* window = gtk_offscreen_window_new();
        gtk_window_set_title(GTK_WINDOW(window), window_spec.title.c_str());
        gtk_widget_set_name(window, window_spec.label.c_str());
        gtk_widget_set_size_request(GTK_WIDGET(view), window_spec.width, window_spec.height);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
        webkit_web_view_load_uri(view, window_spec.url.c_str());
        built = std::unique_ptr<InspectorWindow>(std::make_unique<WebKitInspectorWindow>(window, std::move(held)));
    });
    return built;
}

}  // namespace pelmora
