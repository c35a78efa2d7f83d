#include "platform/http_proxy.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_text.h"
#include "bridge/request_json.h"
#include "platform/body_decoder.h"
#include "platform/gobject_ptr.h"
#include "platform/http_redirect.h"
#include "platform/relay_stream.h"
#include "platform/scheme_reply.h"

namespace pelmora {

struct HttpProxy::Transfer {
    HttpProxy* proxy = nullptr;
    std::string id;
    GObjectPtr<WebKitURISchemeRequest> request;  // until the page has its answer's head
    // The request as it goes out again after a redirect.
    std::string url;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;
    std::shared_ptr<const std::string> body;  // none for a request without a body
    bool origin_bound = false;                // never to another origin (see redirect_step)
    int redirects = 0;

    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char error_text[CURL_ERROR_SIZE] = {};

    // The answer being read.
    std::size_t head_bytes = 0;  // of this request's answers' heads, interim ones included
    std::string head_error;
    long status = 0;
    std::string reason;
    Json response_headers = Json::array();
    std::optional<RedirectStep> redirect;  // the answer is a redirect: its body is not read
    GObjectPtr<GInputStream> relay;        // once the page has the answer's head
    std::unique_ptr<BodyDecoder> decoder;  // for a compressed body
    bool coded_bytes = false;              // some of the compressed body arrived
    std::string coded;                     // compressed bytes taken, decoded as the relay has room
    std::size_t coded_at = 0;
    std::string damage;         // why the compressed body could not be decoded
    bool paused = false;        // libcurl holds the body back until the relay has room
    bool network_done = false;  // libcurl ended well; the body ends once `coded` is decoded

    ~Transfer() { let_handle_go(); }
    // Decoded bytes still to hand to the relay: compressed bytes taken, or output the decoder holds.
    bool backlog() const { return coded_at < coded.size() || (decoder && decoder->has_output()); }
    void let_handle_go() {
        if (easy) curl_easy_cleanup(easy);
        easy = nullptr;
        if (header_list) curl_slist_free_all(header_list);
        header_list = nullptr;
    }
};

namespace {

// Body starts kept for the next request: a few long chats' histories at once.
constexpr std::size_t kKeptPrefixes = 8;
constexpr std::size_t kKeptPrefixBytes = std::size_t{64} << 20;
// The most one read of the network hands over, and the most one step of decoding makes.
constexpr long kReadBytes = 64 << 10;
constexpr std::size_t kDecodeStep = std::size_t{64} << 10;
// The most an answer's head (status line and headers) may take; past it the answer is refused.
constexpr std::size_t kHeadBytes = std::size_t{256} << 10;
// Endings kept for the page to ask; one per answer whose body it has not read to the end.
constexpr std::size_t kEndings = 256;

bool is_hop_header(const std::string& lower) {
    return lower == "host" || lower == "content-length" || lower == "connection" || lower == "transfer-encoding" ||
           lower == "keep-alive" || lower == "upgrade" || lower == "te" || lower == "trailer" || lower == "expect";
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
    return s;
}

// A header the page hands over goes out only as one well-formed line.
bool well_formed(const std::string& name, const std::string& value) {
    if (name.empty()) return false;
    for (char c : name)
        if (c <= ' ' || c == ':' || c == 0x7f) return false;
    for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

const Json* header_named(const Json& pairs, const char* name) {
    for (const Json& pair : pairs)
        if (g_ascii_strcasecmp(pair[0].get_ref<const std::string&>().c_str(), name) == 0) return &pair[1];
    return nullptr;
}

GError* transfer_error(std::string text) {
    return g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT, text.c_str());
}

}  // namespace

HttpProxy::HttpProxy() : prefixes_(kKeptPrefixes, kKeptPrefixBytes) {}

HttpProxy::~HttpProxy() {
    *self_ = nullptr;
    for (auto& [id, t] : inflight_) {
        if (t->easy) loop_.remove(t->easy);
        if (t->relay) relay_stream_end(t->relay.get(), g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Uscita"));
    }
    inflight_.clear();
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
    if (!allowed || !well_formed(method, "")) {
        finish_scheme_error(request, 400, "URL non consentito: " + url);
        return;
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->proxy = this;
    transfer->id = id;
    transfer->request = GObjectPtr<WebKitURISchemeRequest>::ref(request);
    transfer->url = std::move(url);
    transfer->method = std::move(method);
    transfer->origin_bound = userinfo;
    if (meta.contains("headers") && meta["headers"].is_array()) {
        for (const Json& pair : meta["headers"]) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
            std::string name = pair[0].get<std::string>(), value = pair[1].get<std::string>();
            std::string key = lower(name);
            if (is_hop_header(key) || !well_formed(name, value)) continue;
            if (key == "content-type") {
                transfer->content_type = value;
                continue;
            }
            if (!is_safe_header(key)) transfer->origin_bound = true;
            transfer->headers.emplace_back(std::move(name), std::move(value));
        }
    }
    if (!body.empty() || (transfer->method != "GET" && transfer->method != "HEAD"))
        transfer->body = std::make_shared<const std::string>(std::move(body));
    cancel(id);  // an id in use again: the older request is given up
    Transfer& started = *transfer;
    inflight_[id] = std::move(transfer);
    send(started);
}

void HttpProxy::send(Transfer& t) {
    t.let_handle_go();
    t.response_headers = Json::array();
    t.reason.clear();
    t.head_bytes = 0;
    CURL* easy = t.easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, wire_url(t.url).c_str());  // libcurl keeps its own copy
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_text);
    // Each answer's head is read here first: redirects are followed by `finished`, and the
    // body's coding is undone by `body_decoder.h`, which tells a cut compressed stream.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // HTTP/1.1: a paused answer then holds back only its own connection (libcurl 7.88 keeps
    // reading a shared HTTP/2 connection for the other streams, holding a paused one's data).
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReadBytes);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpProxy::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpProxy::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

    bool accept_encoding = false;
    for (const auto& [name, value] : t.headers) {
        accept_encoding = accept_encoding || g_ascii_strcasecmp(name.c_str(), "accept-encoding") == 0;
        // "Name;" sends a header with an empty value ("Name:" would remove it).
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    if (!accept_encoding)
        t.header_list = curl_slist_append(t.header_list, (std::string("Accept-Encoding: ") + kAcceptedCodings).c_str());
    // No "Expect: 100-continue" wait before a large body, and no Content-Type of libcurl's own.
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    t.header_list = curl_slist_append(
        t.header_list, t.content_type.empty() ? "Content-Type:" : ("Content-Type: " + t.content_type).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list);

    if (t.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (t.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.body->data());
        if (t.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    } else if (t.method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    }
    std::weak_ptr<HttpProxy*> self = self_;
    loop_.add(easy, [self, id = t.id](CURLcode result) {
        if (auto proxy = self.lock(); proxy && *proxy) (*proxy)->finished(id, result);
    });
}

std::size_t HttpProxy::on_header(char* buffer, std::size_t, std::size_t count, void* data) {
    Transfer& t = *static_cast<Transfer*>(data);
    if (t.relay) return count;  // a chunked body's trailer: the page has had the head
    t.head_bytes += count;
    if (t.head_bytes > kHeadBytes) {
        t.head_error = "l'intestazione della risposta supera " + std::to_string(kHeadBytes >> 10) + " KiB";
        return 0;
    }
    std::string_view line(buffer, count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        // A new answer (after an interim one): "HTTP/1.1 200 OK", the reason after the code.
        t.response_headers = Json::array();
        const auto code = line.find(' ');
        const auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
        t.status = code == std::string_view::npos ? 0 : std::atol(std::string(line.substr(code + 1, 3)).c_str());
        t.reason = reason == std::string_view::npos ? "" : std::string(trim(line.substr(reason + 1)));
        return count;
    }
    if (!line.empty()) {
        if ((line.front() == ' ' || line.front() == '\t') && !t.response_headers.empty()) {
            // A folded line goes on the value above.
            auto& value = t.response_headers.back()[1].get_ref<std::string&>();
            value += ' ';
            value += trim(line);
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
            t.response_headers.push_back(
                Json::array({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))}));
        }
        return count;
    }
    return head_done(t) ? count : 0;
}

// The end of an answer's head: an interim answer waits for the next; a redirect stops the
// transfer (its body is not wanted) and is followed or refused once it ended; any other
// answer goes to the page.
bool HttpProxy::head_done(Transfer& t) {
    const long status = t.status;
    if (status >= 100 && status < 200) return true;
    const Json* location = header_named(t.response_headers, "location");
    GUri* from = g_uri_parse(t.url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (from) {
        t.redirect = redirect_step(static_cast<int>(status), location ? location->get<std::string>().c_str() : nullptr,
                                   from, t.method, t.origin_bound, t.redirects);
        g_uri_unref(from);
    }
    if (t.redirect) return false;
    answer(t, status);
    return true;
}

void HttpProxy::answer(Transfer& t, long status) {
    if (const Json* coding = header_named(t.response_headers, "content-encoding"))
        t.decoder = decoder_for(coding->get<std::string>());
    HeaderList meta{
        {"x-pelmora-http-status", std::to_string(status)},
        {"x-pelmora-http-reason", t.reason},
        // ASCII-only JSON so the header value stays a valid header value.
        {"x-pelmora-http-headers", json_dump(t.response_headers, true)},
        // The body ends as a body does even when it was cut: the page asks how (`ending`).
        {"x-pelmora-http-ending", "ask"},
    };
    // The relay tells when it has room again, and when the page let the answer go (it stopped
    // reading or aborted), which ends the upstream transfer too.
    std::weak_ptr<HttpProxy*> self = t.proxy->self_;
    RelayFeed feed{
        .on_room =
            [self, id = t.id] {
                if (auto proxy = self.lock(); proxy && *proxy) (*proxy)->on_room(id);
            },
        .on_release =
            [self, id = t.id] {
                if (auto proxy = self.lock(); proxy && *proxy) (*proxy)->cancel(id);
            },
    };
    t.relay = GObjectPtr<GInputStream>::adopt(relay_stream_new(std::move(feed)));
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(t.relay.get(), -1));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), "application/octet-stream");
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [n, v] : meta) soup_message_headers_append(h, n.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), h);
    auto request = std::move(t.request);
    webkit_uri_scheme_request_finish_with_response(request.get(), response.get());
}

std::size_t HttpProxy::on_body(char* buffer, std::size_t, std::size_t count, void* data) {
    Transfer& t = *static_cast<Transfer*>(data);
    if (!t.relay) return 0;
    // While the page is behind, libcurl keeps these bytes and stops reading the connection.
    if (t.backlog() || !relay_stream_has_room(t.relay.get())) {
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!t.decoder) {
        relay_stream_push(t.relay.get(), std::string(buffer, count));
        return count;
    }
    t.coded.assign(buffer, count);
    t.coded_at = 0;
    t.coded_bytes = true;
    return decode_some(t) ? count : 0;
}

// Decodes the compressed bytes taken while the relay has room; false when they are damaged.
bool HttpProxy::decode_some(Transfer& t) {
    while (t.backlog() && relay_stream_has_room(t.relay.get())) {
        std::string out;
        std::size_t used = 0;
        if (!t.decoder->decode(std::string_view(t.coded).substr(t.coded_at), out, kDecodeStep, used, t.damage))
            return false;
        if (used == 0 && out.empty()) {
            t.damage = "il contenuto compresso non avanza";
            return false;
        }
        t.coded_at += used;
        relay_stream_push(t.relay.get(), std::move(out));
    }
    if (t.coded_at >= t.coded.size()) {
        t.coded.clear();
        t.coded_at = 0;
    }
    return true;
}

void HttpProxy::on_room(const std::string& id) {
    auto it = inflight_.find(id);
    if (it == inflight_.end()) return;
    Transfer& t = *it->second;
    if (t.decoder && !decode_some(t)) {
        end(id, transfer_error("Contenuto compresso danneggiato: " + t.damage));
        return;
    }
    if (t.backlog()) return;  // more room is on its way
    if (t.network_done) {
        finish_body(id);
    } else if (t.paused) {
        t.paused = false;
        loop_.resume(t.easy);  // may hand over more at once, or end the transfer
    }
}

void HttpProxy::finished(const std::string& id, CURLcode result) {
    auto it = inflight_.find(id);
    if (it == inflight_.end()) return;
    Transfer& t = *it->second;
    if (t.redirect) {
        RedirectStep step = std::move(*t.redirect);
        t.redirect.reset();
        if (step.kind == RedirectStep::Kind::Refuse) {
            finish_scheme_error(t.request.get(), 502, step.refusal);
            inflight_.erase(it);
            return;
        }
        t.redirects++;
        t.url = step.url;
        t.method = step.method;
        if (!step.keeps_body) {
            t.body.reset();
            t.content_type.clear();
        }
        send(t);
        return;
    }
    if (!t.relay) {
        const std::string why = !t.head_error.empty() ? t.head_error
                                : t.error_text[0]     ? t.error_text
                                                      : curl_easy_strerror(result);
        finish_scheme_error(t.request.get(), 502, "Richiesta HTTP non riuscita: " + why);
        inflight_.erase(it);
        return;
    }
    if (result != CURLE_OK) {
        const std::string why = t.error_text[0] ? t.error_text : curl_easy_strerror(result);
        end(id, transfer_error(t.damage.empty() ? "Trasferimento interrotto: " + why
                                                : "Contenuto compresso danneggiato: " + t.damage));
        return;
    }
    t.network_done = true;
    t.let_handle_go();        // the connection goes back to the loop's pool
    if (t.backlog()) return;  // the rest is decoded as the page reads
    finish_body(id);
}

// The network's side ended well: the body is whole unless its compressed stream stopped short.
void HttpProxy::finish_body(const std::string& id) {
    Transfer& t = *inflight_.at(id);
    if (t.decoder && t.coded_bytes && !t.decoder->finished())
        end(id, transfer_error("Contenuto compresso troncato: la risposta si è interrotta prima della fine"));
    else end(id, nullptr);
}

void HttpProxy::end(const std::string& id, GError* failure) {
    auto it = inflight_.find(id);
    if (it == inflight_.end()) {
        if (failure) g_error_free(failure);
        return;
    }
    Transfer& t = *it->second;
    if (t.easy) loop_.remove(t.easy);
    if (t.relay && failure && g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        // The page let the answer go (or the program ends): nobody will ask how it ended.
        relay_stream_end(t.relay.get(), failure);
    } else if (t.relay) {
        // The bytes that came end as a body; how it ended waits for the page's question.
        if (endings_.size() >= kEndings) {
            endings_.erase(ending_order_.front());
            ending_order_.pop_front();
        }
        if (endings_.insert_or_assign(id, failure ? failure->message : "").second) ending_order_.push_back(id);
        if (failure) g_error_free(failure);
        relay_stream_end(t.relay.get(), nullptr);
    } else if (failure) {
        g_error_free(failure);
    }
    inflight_.erase(it);
}

std::string HttpProxy::ending(const std::string& id) {
    auto it = endings_.find(id);
    if (it == endings_.end())
        return json_dump(Json{{"whole", false}, {"reason", "esito del trasferimento sconosciuto"}}, true);
    std::string reason = std::move(it->second);
    endings_.erase(it);
    ending_order_.erase(std::find(ending_order_.begin(), ending_order_.end(), id));
    return reason.empty() ? std::string(R"({"whole":true})")
                          : json_dump(Json{{"whole", false}, {"reason", reason}}, true);
}

void HttpProxy::cancel(const std::string& id) {
    auto it = inflight_.find(id);
    if (it == inflight_.end()) return;
    Transfer& t = *it->second;
    if (t.easy) loop_.remove(t.easy);
    if (t.request) {
        finish_scheme_error(t.request.get(), 502, "Richiesta HTTP non riuscita: Operazione annullata");
        t.request = {};
    }
    end(id, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operazione annullata"));
}

}  // namespace pelmora
