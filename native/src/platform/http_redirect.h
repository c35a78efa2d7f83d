// Where a redirect answer may take a request of the page's HTTP client. Redirects are followed
// here rather than inside libsoup so that a request carrying credentials or a session never
// goes to another origin, and so the method changes only as browsers change it.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

// At most this many redirects are followed for one request.
inline constexpr int kMaxRedirects = 20;

// True for a header that carries a credential or a session: Authorization, cookies, API keys,
// tokens, session ids (by name, case-insensitive).
bool is_credential_header(std::string_view name);

// True when both addresses have the same scheme, host and port (a default port counts as written).
bool same_origin(GUri* a, GUri* b);

struct RedirectStep {
    enum class Kind { Follow, Refuse };
    Kind kind = Kind::Follow;
    std::string url;     // the new address, absolute
    std::string method;  // the method of the request to it
    bool keeps_body = true;
    std::string refusal;  // for Refuse: the text the page gets
};

// What the answer `status` with `location` leads to for a request `method` to `from`: nothing
// when it is no redirect to follow (the answer goes to the page as it is), else the next
// request or the refusal. `credentials`: the request carries credentials or a session.
std::optional<RedirectStep> redirect_step(int status, const char* location, GUri* from, const std::string& method,
                                          bool credentials, int followed);

}  // namespace pelmora
