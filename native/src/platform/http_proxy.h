// The page's HTTP client outside its cross-origin rules: requests made with libsoup, the
// answer streamed back to the page's fetch through the app scheme.
#pragma once

#include <webkit2/webkit2.h>

#include <map>
#include <string>

#include "bridge/body_prefixes.h"
#include "platform/gobject_ptr.h"

namespace pelmora {

class HttpProxy {
public:
    HttpProxy();
    ~HttpProxy();
    HttpProxy(const HttpProxy&) = delete;
    HttpProxy& operator=(const HttpProxy&) = delete;

    // Main thread. `meta` is the percent-encoded JSON {url, method, headers: [[name, value], ...]},
    // and optionally `prefix` (the stamp of a kept body start that `body` continues) and `keep`
    // ({stamp, bytes}: the body's first bytes to keep for a later request). With `at` (bytes)
    // the kept text goes at that place in `body` instead of before it. A `prefix` not held is
    // answered with the header x-pelmora-http-prefix: miss and nothing sent upstream. With
    // `keepOnly` true the body is only kept (a start handed over ahead), answered with 204.
    void start(WebKitURISchemeRequest* request, const std::string& id, const std::string& meta, std::string body);
    // Main thread. Aborts the request (before or during its body); unknown ids are ignored.
    void cancel(const std::string& id);

private:
    struct Pending;
    static void on_sent(GObject* source, GAsyncResult* result, gpointer data);
    static void on_spliced(GObject* source, GAsyncResult* result, gpointer data);

    GObjectPtr<SoupSession> session_;
    std::map<std::string, GCancellable*> inflight_;  // borrowed from the Pending records
    BodyPrefixes prefixes_;
};

}  // namespace pelmora
