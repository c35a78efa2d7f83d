// The reference: a bare WebKitGTK window loading a static page from a custom scheme; the
// process ends when the page's first script reaches the scheme, or stays (`--stay`, for
// memory figures). With `--react FILE` the page is one script, FILE, that asks the scheme
// once React has put its first screen in the page and that screen has been drawn: what the
// UI library alone costs here. With STARTUP_PROFILE set it prints, as bench-startup-pelmora
// does, when the page was committed and ready and the processor time the page's thread had
// between the two.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "startup_profile.h"

static const char kPage[] =
    "<!doctype html><html><head><title>bare</title></head><body><p>bare</p>"
    "<script>fetch('bench://app/first',{method:'POST',body:'{}'});</script></body></html>";

static const char kReactPage[] =
    "<!doctype html><html><head><title>bare</title></head><body><div id=\"root\"></div>"
    "<script src=\"bench://app/react.js\"></script></body></html>";

static bool stay = false;
static const char* react_script = nullptr;
static bench::StartupProfile* profile = nullptr;

static void finish(WebKitURISchemeRequest* request, const char* body, gsize size, GDestroyNotify free_body,
                   const char* type) {
    GInputStream* stream = g_memory_input_stream_new_from_data(body, size, free_body);
    webkit_uri_scheme_request_finish(request, stream, size, type);
    g_object_unref(stream);
}

static void on_request(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (std::strcmp(path, "/first") == 0) {
        if (profile) profile->ready();
        if (!stay) _exit(0);
        webkit_uri_scheme_request_finish(request, g_memory_input_stream_new(), 0, "text/plain");
        return;
    }
    if (react_script && std::strcmp(path, "/react.js") == 0) {
        gchar* script = nullptr;
        gsize size = 0;
        if (!g_file_get_contents(react_script, &script, &size, nullptr)) _exit(2);
        finish(request, script, size, g_free, "text/javascript");
        return;
    }
    if (react_script) finish(request, kReactPage, sizeof kReactPage - 1, nullptr, "text/html");
    else finish(request, kPage, sizeof kPage - 1, nullptr, "text/html");
}

int main(int argc, char** argv) {
    static bench::StartupProfile started;
    if (std::getenv("STARTUP_PROFILE")) profile = &started;
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stay") == 0) stay = true;
        else if (std::strcmp(argv[i], "--react") == 0 && i + 1 < argc) react_script = argv[++i];
    }
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bench", on_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                                "bench");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    if (profile) profile->watch(WEBKIT_WEB_VIEW(view));
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://app/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
