// The page's HTTP client outside its cross-origin rules: requests made with libcurl on the main
// loop (`curl_main_loop.h`), the answer streamed back to the page's fetch through the app scheme
// by a relay stream (`relay_stream.h`): a bounded buffer between the network and the page, the
// network paused while it is full. How each transfer ended is passed on exactly: a body shorter
// than announced, chunked framing cut anywhere, a reset, or a compressed body cut or damaged
// (`body_decoder.h`) is a cut body. Its bytes still end as a body does, and the page asks how it
// ended (`ending`) once it has read them: the engine drops the bytes it holds for the page when
// the load fails before the page took its answer, so a failed stream would lose them. Redirects are
// followed here (`http_redirect.h`), never to another origin for a request that carries more
// than a few plain headers.
#pragma once

#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "bridge/body_prefixes.h"
#include "platform/curl_main_loop.h"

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
    // Main thread. How the body of the answer `id` ended, as JSON: {"whole": true}, or
    // {"whole": false, "reason": "..."} for a cut or damaged one, or one not known (never
    // relayed, still under way, or asked for before). Each ending is told once.
    std::string ending(const std::string& id);

    struct Transfer;

private:
    static std::size_t on_header(char* buffer, std::size_t size, std::size_t count, void* transfer);
    static std::size_t on_body(char* buffer, std::size_t size, std::size_t count, void* transfer);
    static bool head_done(Transfer& transfer);
    static void answer(Transfer& transfer, long status);
    static bool decode_some(Transfer& transfer);
    void send(Transfer& transfer);
    void finished(const std::string& id, CURLcode result);
    void on_room(const std::string& id);
    void finish_body(const std::string& id);
    void end(const std::string& id, GError* failure);

    CurlMainLoop loop_;
    // The requests under way, until their answer has been relayed whole or given up.
    std::map<std::string, std::unique_ptr<Transfer>> inflight_;
    BodyPrefixes prefixes_;
    // How the latest relayed bodies ended (an empty text when whole), until the page asks; the
    // oldest go first past kEndings, for a page that never read a body to its end.
    std::map<std::string, std::string> endings_;
    std::deque<std::string> ending_order_;
    // What the relays' callbacks reach the proxy through; empty once the proxy is gone.
    std::shared_ptr<HttpProxy*> self_ = std::make_shared<HttpProxy*>(this);
};

}  // namespace pelmora
