// The page's HTTP client outside its cross-origin rules: requests made with libsoup, the
// answer streamed back to the page's fetch through the app scheme by a relay stream
// (`relay_stream.h`): read without blocking, a bounded buffer between the network and the page,
// and an answer that did not end whole ends as a network error. Redirects are followed here
// (`http_redirect.h`), never to another origin for a request that carries credentials.
#pragma once

#include <webkit2/webkit2.h>

#include <map>
#include <memory>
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
    using Inflight = std::map<std::string, GObjectPtr<GCancellable>>;
    static void send(std::unique_ptr<Pending> pending);
    static void on_sent(GObject* source, GAsyncResult* result, gpointer data);
    static void answer(std::unique_ptr<Pending> pending, GObjectPtr<GInputStream> upstream);

    GObjectPtr<SoupSession> session_;
    // The requests under way, until their answer has been relayed; shared with the relays,
    // which may end after the proxy.
    std::shared_ptr<Inflight> inflight_ = std::make_shared<Inflight>();
    BodyPrefixes prefixes_;
};

}  // namespace pelmora
