#include "platform/http_proxy.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/json_text.h"
#include "bridge/request_json.h"
#include "platform/http_redirect.h"
#include "platform/relay_stream.h"
#include "platform/scheme_reply.h"

namespace pelmora {

struct HttpProxy::Pending {
    HttpProxy* proxy;
    std::string id;
    GObjectPtr<WebKitURISchemeRequest> request;
    GObjectPtr<GCancellable> cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    // The request as it goes out again after a redirect.
    std::string url;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;
    std::shared_ptr<GBytes> body;  // none for a request without a body
    bool credentials = false;
    int redirects = 0;
    GObjectPtr<SoupMessage> message;
};

namespace {

// A model's answer holds its connection for as long as it streams, and several chats, a task
// and the agents of a multi-agent run stream from one provider at once. libsoup's own limit
// (two connections per host) would leave a third request waiting, with no word, until one of
// the streams ends.
constexpr int kConnectionsPerHost = 16;
constexpr int kConnections = 64;

// Body starts kept for the next request: a few long chats' histories at once.
constexpr std::size_t kKeptPrefixes = 8;
constexpr std::size_t kKeptPrefixBytes = std::size_t{64} << 20;

bool is_hop_header(const std::string& lower) {
    return lower == "host" || lower == "content-length" || lower == "connection" || lower == "transfer-encoding" ||
           lower == "keep-alive" || lower == "upgrade" || lower == "te" || lower == "trailer";
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
    return s;
}

void on_dropped_closed(GObject* source, GAsyncResult* result, gpointer) {
    g_input_stream_close_finish(G_INPUT_STREAM(source), result, nullptr);
    g_object_unref(source);
}

// Lets an answer's body go unread, without waiting: its transfer is cancelled.
void drop_body(GObjectPtr<GInputStream> body) {
    auto cancelled = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    g_cancellable_cancel(cancelled.get());
    g_input_stream_close_async(body.release(), G_PRIORITY_DEFAULT, cancelled.get(), on_dropped_closed, nullptr);
}

}  // namespace

HttpProxy::HttpProxy()
    // No overall or idle time limit: model streams may stay quiet for minutes.
    : session_(GObjectPtr<SoupSession>::adopt(soup_session_new_with_options("timeout", 0, "idle-timeout", 0,
                                                                            "max-conns-per-host", kConnectionsPerHost,
                                                                            "max-conns", kConnections, nullptr))),
      prefixes_(kKeptPrefixes, kKeptPrefixBytes) {}

HttpProxy::~HttpProxy() {
    for (auto& [id, cancellable] : *inflight_) g_cancellable_cancel(cancellable.get());
}

void HttpProxy::start(WebKitURISchemeRequest* request, const std::string& id, const std::string& meta_text,
                      std::string body) {
    char* decoded = g_uri_unescape_string(meta_text.c_str(), nullptr);
    auto parsed = decoded ? parse_request_json(decoded) : Result<Json>(make_error("not JSON"));
    g_free(decoded);
    Json meta = parsed.ok() ? std::move(*parsed) : Json();
    if (!meta.is_object() || !meta.contains("url") || !meta["url"].is_string()) {
        finish_scheme_error(request, 400, "Richiesta HTTP non valida");
        return;
    }
    if (meta.contains("prefix")) {
        // `at`: where in `body` the kept text goes; at its start when absent.
        const auto at = meta.find("at");
        const bool at_ok = at == meta.end() || at->is_number_unsigned();
        auto whole = meta["prefix"].is_string() && at_ok ? prefixes_.join(meta["prefix"].get<std::string>(), body,
                                                                          at == meta.end() ? 0 : at->get<std::size_t>())
                                                         : std::optional<std::string>();
        if (!whole) {
            finish_scheme_request(request, 200, "text/plain", "", {{"x-pelmora-http-prefix", "miss"}});
            return;
        }
        body = std::move(*whole);
    }
    if (const auto keep = meta.find("keep"); keep != meta.end() && keep->is_object()) {
        const auto stamp = keep->find("stamp");
        const auto bytes = keep->find("bytes");
        if (stamp != keep->end() && stamp->is_string() && bytes != keep->end() && bytes->is_number_unsigned())
            prefixes_.keep(stamp->get<std::string>(), body, bytes->get<std::size_t>());
    }
    // A start handed over ahead of its request: kept, nothing sent upstream.
    if (const auto only = meta.find("keepOnly"); only != meta.end() && only->is_boolean() && only->get<bool>()) {
        finish_scheme_request(request, 204, "text/plain", "");
        return;
    }
    std::string url = meta["url"].get<std::string>();
    std::string method = meta.value("method", "GET");
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    const char* scheme = uri ? g_uri_get_scheme(uri) : nullptr;
    bool allowed = scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
    bool userinfo = uri && g_uri_get_userinfo(uri) != nullptr;
    if (uri) g_uri_unref(uri);
    if (!allowed) {
        finish_scheme_error(request, 400, "URL non consentito: " + url);
        return;
    }
    auto pending = std::make_unique<Pending>();
    pending->proxy = this;
    pending->id = id;
    pending->request = GObjectPtr<WebKitURISchemeRequest>::ref(request);
    pending->url = std::move(url);
    pending->method = std::move(method);
    pending->credentials = userinfo;
    if (meta.contains("headers") && meta["headers"].is_array()) {
        for (const Json& pair : meta["headers"]) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
            std::string name = pair[0].get<std::string>(), value = pair[1].get<std::string>();
            std::string key = lower(name);
            if (is_hop_header(key)) continue;
            if (key == "content-type") {
                pending->content_type = value;
                continue;
            }
            if (is_credential_header(key)) pending->credentials = true;
            pending->headers.emplace_back(std::move(name), std::move(value));
        }
    }
    if (!body.empty() || (pending->method != "GET" && pending->method != "HEAD")) {
        // The bytes take the body over instead of copying it.
        auto* owned = new std::string(std::move(body));
        pending->body = std::shared_ptr<GBytes>(
            g_bytes_new_with_free_func(
                owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned),
            g_bytes_unref);
    }
    (*inflight_)[id] = pending->cancellable;
    send(std::move(pending));
}

void HttpProxy::send(std::unique_ptr<Pending> pending) {
    GUri* uri = g_uri_parse(pending->url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    SoupMessage* raw = uri ? soup_message_new_from_uri(pending->method.c_str(), uri) : nullptr;
    if (uri) g_uri_unref(uri);
    if (!raw) {
        pending->proxy->inflight_->erase(pending->id);
        finish_scheme_error(pending->request.get(), 400, "URL non consentito: " + pending->url);
        return;
    }
    pending->message = GObjectPtr<SoupMessage>::adopt(raw);
    // Redirects are this client's to follow (`answer`).
    soup_message_add_flags(raw, SOUP_MESSAGE_NO_REDIRECT);
    SoupMessageHeaders* headers = soup_message_get_request_headers(raw);
    for (const auto& [name, value] : pending->headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (pending->body) {
        const char* type = pending->content_type.empty() ? nullptr : pending->content_type.c_str();
        soup_message_set_request_body_from_bytes(raw, type, pending->body.get());
    } else if (!pending->content_type.empty()) {
        soup_message_headers_replace(headers, "Content-Type", pending->content_type.c_str());
    }
    Pending* p = pending.release();  // owned by on_sent
    soup_session_send_async(p->proxy->session_.get(), raw, G_PRIORITY_DEFAULT, p->cancellable.get(), on_sent, p);
}

void HttpProxy::cancel(const std::string& id) {
    auto it = inflight_->find(id);
    if (it != inflight_->end()) g_cancellable_cancel(it->second.get());
}

void HttpProxy::on_sent(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GErrorHolder error;
    auto upstream =
        GObjectPtr<GInputStream>::adopt(soup_session_send_finish(SOUP_SESSION(source), result, error.out()));
    if (!upstream) {
        pending->proxy->inflight_->erase(pending->id);
        finish_scheme_error(pending->request.get(), 502,
                            std::string("Richiesta HTTP non riuscita: ") + error.message());
        return;
    }
    SoupMessage* message = pending->message.get();
    const char* location = soup_message_headers_get_one(soup_message_get_response_headers(message), "Location");
    auto step = redirect_step(static_cast<int>(soup_message_get_status(message)), location,
                              soup_message_get_uri(message), pending->method, pending->credentials, pending->redirects);
    if (!step) {
        answer(std::move(pending), std::move(upstream));
        return;
    }
    drop_body(std::move(upstream));
    if (step->kind == RedirectStep::Kind::Refuse) {
        pending->proxy->inflight_->erase(pending->id);
        finish_scheme_error(pending->request.get(), 502, step->refusal);
        return;
    }
    pending->redirects++;
    pending->url = step->url;
    pending->method = step->method;
    if (!step->keeps_body) {
        pending->body.reset();
        pending->content_type.clear();
    }
    send(std::move(pending));
}

void HttpProxy::answer(std::unique_ptr<Pending> pending, GObjectPtr<GInputStream> upstream) {
    SoupMessage* message = pending->message.get();
    Json pairs = Json::array();
    SoupMessageHeadersIter iter;
    const char *name, *value;
    soup_message_headers_iter_init(&iter, soup_message_get_response_headers(message));
    while (soup_message_headers_iter_next(&iter, &name, &value)) pairs.push_back(Json::array({name, value}));
    const char* reason = soup_message_get_reason_phrase(message);
    HeaderList meta{
        {"x-pelmora-http-status", std::to_string(soup_message_get_status(message))},
        {"x-pelmora-http-reason", reason ? reason : ""},
        // ASCII-only JSON so the header value stays a valid header value.
        {"x-pelmora-http-headers", json_dump(pairs, true)},
    };

    // The body streams chunk by chunk through the relay; a page that stops reading (or
    // aborts) ends the upstream transfer too, and a transfer that breaks fails the page's read.
    std::weak_ptr<Inflight> inflight = pending->proxy->inflight_;
    auto relay = GObjectPtr<GInputStream>::adopt(
        relay_stream_new(upstream.get(), pending->cancellable.get(), [inflight, id = pending->id] {
            if (auto map = inflight.lock()) map->erase(id);
        }));
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(relay.get(), -1));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), "application/octet-stream");
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [n, v] : meta) soup_message_headers_append(h, n.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), h);
    webkit_uri_scheme_request_finish_with_response(pending->request.get(), response.get());
}

}  // namespace pelmora
