// What WebKit's custom-scheme path costs alone: a bare window's page reads 100 MiB from a
// custom scheme, as the page's fetch reads the shell's HTTP answers, with no network behind it:
// once from a memory stream (the engine's own path) and once through the shell's relay stream
// fed as fast as it takes bytes (the relay's bound and flow control added). Prints one line per
// source: "<source> <best ms> <MiB/s>". Run by bench/http-relay.sh.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/relay_stream.h"

namespace {

constexpr std::size_t kBytes = std::size_t{100} << 20;
constexpr std::size_t kPiece = std::size_t{64} << 10;
const std::string kBlock(kPiece, '7');

const char kPage[] = R"(<!doctype html><html><body><script>
async function read(source) {
  let best = Infinity;
  for (let round = 0; round < 5; round++) {
    const start = performance.now();
    const r = await fetch("bench://app/" + source + "?" + round);
    const reader = r.body.getReader();
    let bytes = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      bytes += value.length;
    }
    if (bytes !== 104857600) throw new Error("short read " + bytes);
    best = Math.min(best, performance.now() - start);
  }
  return best;
}
(async () => {
  const out = [];
  for (const source of ["memory", "relay"]) out.push(source + " " + (await read(source)).toFixed(0));
  await fetch("bench://app/result?" + encodeURIComponent(out.join(";")));
})().catch((e) => fetch("bench://app/result?" + encodeURIComponent("error " + e)));
</script></body></html>)";

// Feeds a relay 100 MiB as fast as it takes them.
struct Feed {
    GInputStream* relay = nullptr;
    std::size_t sent = 0;
    void more() {
        while (sent < kBytes && pelmora::relay_stream_has_room(relay)) {
            pelmora::relay_stream_push(relay, kBlock);
            sent += kPiece;
        }
        if (sent == kBytes) {
            pelmora::relay_stream_end(relay, nullptr);
            sent++;
        }
    }
};

void on_request(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (std::strcmp(path, "/memory") == 0) {
        static std::string whole(kBytes, '7');
        GInputStream* stream = g_memory_input_stream_new_from_data(whole.data(), whole.size(), nullptr);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(kBytes), "application/octet-stream");
        g_object_unref(stream);
    } else if (std::strcmp(path, "/relay") == 0) {
        auto feed = std::make_shared<Feed>();
        feed->relay = pelmora::relay_stream_new({.on_room = [feed] { feed->more(); }, .on_release = nullptr});
        feed->more();
        webkit_uri_scheme_request_finish(request, feed->relay, -1, "application/octet-stream");
        g_object_unref(feed->relay);
    } else if (std::strcmp(path, "/result") == 0) {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const char* query = std::strchr(uri, '?');
        char* text = g_uri_unescape_string(query ? query + 1 : "", nullptr);
        for (char* part = std::strtok(text, ";"); part; part = std::strtok(nullptr, ";")) {
            char source[32] = {};
            double ms = 0;
            if (std::sscanf(part, "%31s %lf", source, &ms) == 2 && ms > 0)
                std::printf("%s %.0f %.0f\n", source, ms, 100.0 / (ms / 1000.0));
            else std::printf("%s\n", part);
        }
        std::fflush(stdout);
        std::exit(0);
    } else {
        GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
        webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
        g_object_unref(stream);
    }
}

}  // namespace

int main(int argc, char** argv) {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bench", on_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                                "bench");
    GtkWidget* window = gtk_offscreen_window_new();
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://app/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
