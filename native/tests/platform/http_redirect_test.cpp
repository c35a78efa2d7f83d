#include "platform/http_redirect.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmora {
namespace {

struct Case {
    const char* what;
    int status;
    const char* location;
    const char* method;
    bool origin_bound;  // headers beyond the safe list, or user info
    // Expected: nothing (-1), follow (0) or refuse (1); the next address and method when followed.
    int kind;
    const char* url;
    const char* next_method;
};

const Case kCases[] = {
    {"no redirect", 200, "/elsewhere", "POST", true, -1, "", ""},
    {"a redirect without an address", 302, "", "GET", false, -1, "", ""},
    {"307 on the same origin keeps a POST", 307, "/v2/chat", "POST", true, 0, "http://127.0.0.1:8000/v2/chat", "POST"},
    {"308 on the same origin keeps a PUT", 308, "/v2/x", "PUT", true, 0, "http://127.0.0.1:8000/v2/x", "PUT"},
    {"302 turns a POST into a GET", 302, "/v2/chat", "POST", true, 0, "http://127.0.0.1:8000/v2/chat", "GET"},
    {"303 turns a DELETE into a GET", 303, "/done", "DELETE", false, 0, "http://127.0.0.1:8000/done", "GET"},
    {"301 keeps a GET", 301, "/moved", "GET", true, 0, "http://127.0.0.1:8000/moved", "GET"},
    {"another port with credentials", 307, "http://127.0.0.1:9000/v1/chat", "POST", true, 1,
     "http://127.0.0.1:9000/v1/chat", ""},
    {"another host with credentials", 302, "http://localhost:8000/v1", "GET", true, 1, "http://localhost:8000/v1", ""},
    {"another scheme with credentials", 301, "https://127.0.0.1:8000/v1", "GET", true, 1, "https://127.0.0.1:8000/v1",
     ""},
    {"another origin without credentials", 302, "http://127.0.0.1:9000/file", "GET", false, 0,
     "http://127.0.0.1:9000/file", "GET"},
    {"a default port written out is the same origin", 307, "http://127.0.0.1:80/x", "POST", true, 0,
     "http://127.0.0.1:80/x", "POST"},
    {"an address that is not HTTP", 302, "file:///etc/passwd", "GET", false, 1, "", ""},
};

TEST(HttpRedirect, FollowsOnlyWhereTheRequestMayGo) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const bool default_port = std::string(c.what).find("default port") != std::string::npos;
        GUri* from = g_uri_parse(default_port ? "http://127.0.0.1/v1/chat" : "http://127.0.0.1:8000/v1/chat",
                                 G_URI_FLAGS_ENCODED, nullptr);
        auto step = redirect_step(c.status, c.location, from, c.method, c.origin_bound, 0);
        g_uri_unref(from);
        if (c.kind < 0) {
            EXPECT_FALSE(step.has_value());
            continue;
        }
        ASSERT_TRUE(step.has_value());
        EXPECT_EQ(step->kind, c.kind == 0 ? RedirectStep::Kind::Follow : RedirectStep::Kind::Refuse);
        if (c.kind == 0) {
            EXPECT_EQ(step->url, c.url);
            EXPECT_EQ(step->method, c.next_method);
            EXPECT_EQ(step->keeps_body, std::string(c.method) == c.next_method);
        } else if (*c.url) {
            // The refusal names the new address.
            EXPECT_NE(step->refusal.find(c.url), std::string::npos) << step->refusal;
        }
    }
}

TEST(HttpRedirect, StopsAfterTheLastRedirectAllowed) {
    GUri* from = g_uri_parse("http://127.0.0.1:8000/a", G_URI_FLAGS_ENCODED, nullptr);
    auto last = redirect_step(302, "/b", from, "GET", false, kMaxRedirects - 1);
    auto over = redirect_step(302, "/b", from, "GET", false, kMaxRedirects);
    g_uri_unref(from);
    EXPECT_EQ(last->kind, RedirectStep::Kind::Follow);
    EXPECT_EQ(over->kind, RedirectStep::Kind::Refuse);
}

// Only a short list of plain headers may go to another origin: a credential or a session hides
// under any name (X-Access-Code, Signature, X-Passcode...), so every other header keeps the
// request on its origin.
TEST(HttpRedirect, OnlyPlainHeadersAreSafe) {
    for (const char* name : {"Accept", "accept-language", "Content-Type", "USER-AGENT", "Accept-Encoding"})
        EXPECT_TRUE(is_safe_header(name)) << name;
    for (const char* name : {"Authorization", "Cookie", "X-Api-Key", "Mcp-Session-Id", "X-Access-Code", "X-Credential",
                             "X-Jwt-Assertion", "Signature", "X-Passcode", "X-Foo", "Mcp-Protocol-Version", "Origin",
                             "Accept-Charset", "Content-Language", "Acceptx", ""})
        EXPECT_FALSE(is_safe_header(name)) << name;
}

}  // namespace
}  // namespace pelmora

namespace pelmora {
namespace {

// What goes on the wire is what a browser's fetch sends for the same address: a node server
// refuses a raw byte above 0x7F in the request line with a bare 400.
TEST(WireUrl, EncodesWhatAParserWouldAfterTheHost) {
    const struct {
        const char* url;
        const char* wire;
    } cases[] = {
        {"http://127.0.0.1:8/echo?q=città", "http://127.0.0.1:8/echo?q=citt%C3%A0"},
        {"http://h/a b/\"c\"<d>?x=1 2", "http://h/a%20b/%22c%22%3Cd%3E?x=1%202"},
        {"http://h/già%2Fcodificato?a=%C3%A0", "http://h/gi%C3%A0%2Fcodificato?a=%C3%A0"},
        {"http://h/tab\there", "http://h/tab%09here"},
        {"http://h", "http://h"},
        {"http://h?q=é", "http://h?q=%C3%A9"},
        {"https://bücher.example/ä", "https://bücher.example/%C3%A4"},
    };
    for (const auto& c : cases) EXPECT_EQ(wire_url(c.url), c.wire) << c.url;
}

}  // namespace
}  // namespace pelmora
