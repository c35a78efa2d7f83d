// The reference: a bare WebKitGTK window loading a static page from a custom scheme; the
// process ends when the page's first script reaches the scheme, or stays (`--stay`, for
// memory figures).
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>

static const char kPage[] =
    "<!doctype html><html><head><title>bare</title></head><body><p>bare</p>"
    "<script>fetch('bench://app/first',{method:'POST',body:'{}'});</script></body></html>";

static bool stay = false;

static void on_request(WebKitURISchemeRequest* request, gpointer) {
    if (std::strcmp(webkit_uri_scheme_request_get_path(request), "/first") == 0) {
        if (!stay) _exit(0);
        webkit_uri_scheme_request_finish(request, g_memory_input_stream_new(), 0, "text/plain");
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
    g_object_unref(stream);
}

int main(int argc, char** argv) {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    stay = argc > 1 && std::strcmp(argv[1], "--stay") == 0;
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bench", on_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                                "bench");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://app/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
