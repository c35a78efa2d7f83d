// Where a redirect answer may take a request of the page's HTTP client. Redirects are followed
// here rather than inside libcurl, which has no say before it follows one: a request that
// carries anything beyond a few plain headers never goes to another origin, and the method
// changes only as browsers change it (libcurl keeps a custom method after a 303).
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

// At most this many redirects are followed for one request.
inline constexpr int kMaxRedirects = 20;

// True for a header that may follow a request to another origin: Accept, Accept-Language,
// Content-Type, User-Agent and the Accept-Encoding the client sets itself (case-insensitive).
// Any other header may hold a credential or a session under a name of its own.
bool is_safe_header(std::string_view name);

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
// request or the refusal. `origin_bound`: the request carries a header that is not safe or user
// info in its address, so it never goes to another origin.
// The address as it goes on the wire: after the host, every byte a URL parser encodes in a path
// or query (above 0x7F, controls, space, quotes, angle brackets) is percent-encoded, as a
// browser's fetch sends it; an escape already written stays. The host is libcurl's to convert.
std::string wire_url(std::string_view url);

std::optional<RedirectStep> redirect_step(int status, const char* location, GUri* from, const std::string& method,
                                          bool origin_bound, int followed);

}  // namespace pelmora
