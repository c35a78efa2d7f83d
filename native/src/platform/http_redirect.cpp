/*
 * Decides whether and how the page's HTTP client follows a redirect, and rewrites addresses into
 * the form sent on the wire. redirect_step checks the status and Location, resolves the target
 * against the current address, refuses targets that are not http(s), cross-origin hops for
 * origin-bound requests, and chains past kMaxRedirects, then picks the next method. same_origin
 * compares scheme, host and port, filling in the scheme's default port. wire_url percent-encodes
 * after the host.
 */
#include "platform/http_redirect.h"

#include <array>

namespace pelmora {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
    return out;
}

int port_of(GUri* uri) {
    int port = g_uri_get_port(uri);
    if (port > 0) return port;
    const char* scheme = g_uri_get_scheme(uri);
    return scheme && g_ascii_strcasecmp(scheme, "https") == 0 ? 443 : 80;
}

bool is_http(GUri* uri) {
    const char* scheme = g_uri_get_scheme(uri);
    return scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
}

}  // namespace

bool is_safe_header(std::string_view name) {
    const std::string key = lower(name);
    static constexpr std::array<std::string_view, 5> kSafe = {"accept", "accept-language", "content-type", "user-agent",
                                                              "accept-encoding"};
    for (auto safe : kSafe)
        if (key == safe) return true;
    return false;
}

bool same_origin(GUri* a, GUri* b) {
    const char* sa = g_uri_get_scheme(a);
    const char* sb = g_uri_get_scheme(b);
    const char* ha = g_uri_get_host(a);
    const char* hb = g_uri_get_host(b);
    // An address without scheme or host never counts as the same origin, so an origin-bound
    // request refuses it.
    if (!sa || !sb || !ha || !hb) return false;
    return g_ascii_strcasecmp(sa, sb) == 0 && g_ascii_strcasecmp(ha, hb) == 0 && port_of(a) == port_of(b);
}

std::optional<RedirectStep> redirect_step(int status, const char* location, GUri* from, const std::string& method,
                                          bool origin_bound, int followed) {
    // Any other status, 304 included, goes to the page unchanged.
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::nullopt;
    if (!location || !*location) return std::nullopt;
    RedirectStep step;
    // A relative Location such as "../b" is resolved against `from`; G_URI_FLAGS_ENCODED keeps its
    // escapes as written.
    GUri* next = g_uri_parse_relative(from, location, G_URI_FLAGS_ENCODED, nullptr);
    if (!next || !is_http(next)) {
        if (next) g_uri_unref(next);
        step.kind = RedirectStep::Kind::Refuse;
        step.refusal = std::string("Reindirizzamento non valido verso «") + location + "».";
        return step;
    }
    // The URL is filled in before the origin and count checks so that either refusal can name the
    // target.
    char* text = g_uri_to_string(next);
    step.url = text;
    g_free(text);
    const bool same = same_origin(from, next);
    g_uri_unref(next);
    if (origin_bound && !same) {
        step.kind = RedirectStep::Kind::Refuse;
        step.refusal = "Il server ha reindirizzato la richiesta a un'altra origine («" + step.url +
                       "»): non seguito, perché la richiesta porta credenziali, una sessione o intestazioni "
                       "proprie. Usa direttamente quell'indirizzo, se è affidabile.";
        return step;
    }
    // `followed` counts the hops already taken, so with 20 taken the next one is refused.
    if (followed >= kMaxRedirects) {
        step.kind = RedirectStep::Kind::Refuse;
        step.refusal =
            "Troppi reindirizzamenti (oltre " + std::to_string(kMaxRedirects) + "), l'ultimo verso «" + step.url + "».";
        return step;
    }
    // As browsers do: 303 becomes a GET, and so does a POST answered with 301 or 302; 307 and
    // 308 keep the method and the body.
    step.method = method;
    // Example: POST answered 302 becomes GET without a body; PUT answered 303 becomes GET; HEAD
    // answered 303 stays HEAD with keeps_body true.
    if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST"))
        step.method = "GET";
    step.keeps_body = step.method == method;
    return step;
}

std::string wire_url(std::string_view url) {
    std::size_t start = url.find("://");
    start = start == std::string_view::npos ? 0 : url.find_first_of("/?#", start + 3);
    if (start == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, start));
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : url.substr(start)) {
        const auto byte = static_cast<unsigned char>(c);
        // '%' is not encoded, so "a%20b" stays; "a b" becomes "a%20b" and byte 0xC3 becomes "%C3".
        if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '<' || c == '>') {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace pelmora
