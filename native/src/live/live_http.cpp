#include "live/live_http.h"

#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "base/os_error.h"
#include "base/utf8.h"
#include "live/live_paths.h"
#include "live/report_waiters.h"

namespace pelmora {

namespace {

constexpr int kReadTimeoutSeconds = 10;
constexpr std::size_t kHeadReadSize = 2048;
constexpr std::size_t kHeadCap = 16383;
constexpr std::string_view kReportPrefix = "/__pelmora/report/";
constexpr std::uint64_t kReportBodyCap = 4194304;
constexpr std::size_t kReportReadSize = 65536;
constexpr std::size_t kFileChunk = 128 * 1024;

// After the answer, the rest of what the client sends is read and dropped for at most this
// long, so that closing never resets the connection under an answer not yet read.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1 << 20;

constexpr std::string_view kForbiddenTitle = "Accesso negato";
constexpr std::string_view kForbiddenText = "Go Live risponde solo a localhost.";
constexpr std::string_view kNotFoundTitle = "File non trovato";
constexpr std::string_view kNotFoundText = "Il file richiesto non esiste nella cartella servita da Go Live.";
constexpr std::string_view kMethodTitle = "Metodo non consentito";
constexpr std::string_view kMethodText = "Go Live accetta solo richieste GET.";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        default: return "Error";
    }
}

// Byte length of the White_Space character at `i` of UTF-8 text, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && at(1) == 0x80) {
        unsigned char d = at(2);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
    }
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}

std::size_t char_length(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return std::min(n, s.size() - i);
}

// `s` without White_Space characters at both ends.
std::string_view trim_white_space(std::string_view s) {
    std::size_t start = 0, end = 0, i = 0;
    bool seen = false;
    while (i < s.size()) {
        std::size_t ws = white_space_at(s, i);
        if (ws) {
            i += ws;
            continue;
        }
        if (!seen) start = i, seen = true;
        i += char_length(s, i);
        end = i;
    }
    return seen ? s.substr(start, end - start) : std::string_view();
}

// Pieces of `s` between runs of White_Space.
std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        std::size_t ws = white_space_at(s, i);
        if (ws) {
            if (start != std::string_view::npos) pieces.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
            i += ws;
        } else {
            if (start == std::string_view::npos) start = i;
            i += char_length(s, i);
        }
    }
    if (start != std::string_view::npos) pieces.push_back(s.substr(start));
    return pieces;
}

// Lines end at LF; a CR right before the LF is removed. No trailing empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t lf = text.find('\n', i);
        std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::string_view line = text.substr(i, end - i);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        i = lf + 1;
    }
    return lines;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// An unsigned decimal with an optional "+", at least one digit, not above `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

struct Header {
    std::string_view name;
    std::string_view value;
};

std::optional<Header> parse_header(std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return Header{trim_white_space(line.substr(0, colon)), trim_white_space(line.substr(colon + 1))};
}

Result<void> send_all(int fd, std::string_view head, std::string_view body) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    int first = 0;
    while (first < 2) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr message{};
        message.msg_iov = parts + first;
        message.msg_iovlen = 2 - first;
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(last_os_error_text());
        }
        auto left = static_cast<std::size_t>(n);
        while (first < 2 && left >= parts[first].iov_len) left -= parts[first++].iov_len;
        if (first < 2) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return {};
}

Result<void> write_page(int fd, std::uint16_t status, std::string_view title, std::string_view text,
                        HeadOnly head_only) {
    return write_http_response(fd, status, kHtml, html_page(title, text), head_only);
}

Result<void> not_found_response(int fd, HeadOnly head_only) {
    return write_page(fd, 404, kNotFoundTitle, kNotFoundText, head_only);
}

// Takes back the SIGPIPE that a sendfile to a closed connection raised on this thread, where
// it is blocked (see live_accept_loop), so that none stays pending.
void drop_pending_sigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    timespec now{};
    while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {}
}

// Sends `size` bytes of `file` from `offset` on: by sendfile, which spares the copy through
// this process, or by reads where the file's system cannot splice.
Result<void> send_file_rest(int fd, int file, std::uint64_t offset, std::uint64_t size) {
    std::unique_ptr<char[]> buffer;
    while (offset < size) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, kFileChunk));
        if (!buffer) {
            auto at = static_cast<off_t>(offset);
            ssize_t n = ::sendfile(fd, file, &at, want);
            if (n > 0) {
                offset += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                buffer = std::make_unique_for_overwrite<char[]>(kFileChunk);
                continue;
            }
            if (n == 0) return make_error("il file si è accorciato durante l'invio");
            int error = errno;
            if (error == EPIPE) drop_pending_sigpipe();
            return make_error(os_error_text(error));
        }
        ssize_t n = ::pread(file, buffer.get(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return make_error(last_os_error_text());
        if (n == 0) return make_error("il file si è accorciato durante l'invio");
        PELMORA_TRY_VOID(send_all(fd, std::string_view(buffer.get(), static_cast<std::size_t>(n)), {}));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// Sends a regular file (`st` is what `file` is): its first chunk is read before any byte
// goes out, so a file that cannot be read still gets the 404 page; the rest follows.
Result<void> serve_file(int fd, const UniqueFd& file, const struct stat& st, std::string_view name,
                        HeadOnly head_only) {
    if (!file || !S_ISREG(st.st_mode)) return not_found_response(fd, head_only);
    auto size = static_cast<std::uint64_t>(st.st_size);
    std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(size, kFileChunk));
    auto buffer = std::make_unique_for_overwrite<char[]>(first);
    ssize_t got = first == 0 ? 0 : ::pread(file.get(), buffer.get(), first, 0);
    if (got < 0) return not_found_response(fd, head_only);

    std::string head = http_response_head(200, content_type_for(name), size, {});
    if (head_only == HeadOnly::Yes) return send_all(fd, head, {});
    PELMORA_TRY_VOID(send_all(fd, head, std::string_view(buffer.get(), static_cast<std::size_t>(got))));
    buffer.reset();
    return send_file_rest(fd, file.get(), static_cast<std::uint64_t>(got), size);
}

// The read time-out; the write time-out comes with the socket from the listener.
Result<void> set_up_socket(int fd) {
    timeval read_timeout{.tv_sec = kReadTimeoutSeconds, .tv_usec = 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout) != 0)
        return make_error(last_os_error_text());
    return {};
}

// One read; an error (the time-out included) as the system's text.
Result<std::size_t> read_some(int fd, char* into, std::size_t size) {
    while (true) {
        ssize_t n = ::recv(fd, into, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return make_error(last_os_error_text());
    }
}

struct RawRequest {
    std::string head;
    std::string body_start;
};

Result<RawRequest> read_head(int fd) {
    std::string buffer;
    char chunk[kHeadReadSize];
    std::size_t searched = 0;
    while (true) {
        if (buffer.size() >= 4) {
            // Resume the search a little before the new bytes: the end may straddle reads.
            std::size_t from = searched >= 3 ? searched - 3 : 0;
            std::size_t end = buffer.find("\r\n\r\n", from);
            if (end != std::string::npos) {
                RawRequest request{buffer.substr(0, end + 4), buffer.substr(end + 4)};
                return request;
            }
            searched = buffer.size();
        }
        if (buffer.size() > kHeadCap) return RawRequest{std::move(buffer), {}};
        std::size_t n = PELMORA_TRY(read_some(fd, chunk, sizeof chunk));
        if (n == 0) return RawRequest{std::move(buffer), {}};
        buffer.append(chunk, n);
    }
}

enum class MoreMayCome { No, Yes };

// Closes after the answer without resetting the connection under it: what the client has
// already sent is read and dropped, and when more may still come (a declared body, a head
// cut at the cap, bytes still arriving) the answer is ended with a shutdown and the rest is
// drained until the client closes, for a bounded time. An ordinary GET, with nothing left
// unread, closes at once (the close itself ends the answer).
void finish_connection(UniqueFd socket, MoreMayCome more) {
    char sink[4096];
    bool linger = more == MoreMayCome::Yes;
    while (true) {
        ssize_t n = ::recv(socket.get(), sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) {
            linger = true;
            continue;
        }
        if (n == 0) return;  // the client has closed its side
        if (errno == EINTR) continue;
        break;
    }
    if (!linger) return;
    ::shutdown(socket.get(), SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + kLingerTime;
    std::size_t drained = 0;
    while (drained < kLingerBytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{.fd = socket.get(), .events = POLLIN, .revents = 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = ::recv(socket.get(), sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
}

// Whether the head announces a body (which this server never reads past the report cap).
bool declares_body(const std::vector<std::string_view>& header_lines) {
    for (std::string_view line : header_lines) {
        auto header = parse_header(line);
        if (!header) continue;
        if (equals_ignore_ascii_case(header->name, "transfer-encoding")) return true;
        if (equals_ignore_ascii_case(header->name, "content-length") && header->value != "0") return true;
    }
    return false;
}

Result<void> answer_report(int fd, std::string_view target, const std::vector<std::string_view>& lines,
                           std::string body) {
    std::string token(target.substr(kReportPrefix.size()));
    std::uint64_t expected = 0;
    for (std::string_view line : lines) {
        auto header = parse_header(line);
        if (!header || !equals_ignore_ascii_case(header->name, "content-length")) continue;
        expected = std::min(parse_unsigned(header->value, UINT64_MAX).value_or(0), kReportBodyCap);
        break;
    }
    std::string chunk(kReportReadSize, '\0');
    while (body.size() < expected) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(expected - body.size(), kReportReadSize));
        std::size_t n = PELMORA_TRY(read_some(fd, chunk.data(), want));
        if (n == 0) break;
        body.append(chunk.data(), n);
    }
    if (auto sender = take_report_waiter(token)) sender->send(utf8_lossy(body));
    return write_http_response(fd, 204, kPlain, {}, HeadOnly::No);
}

Result<void> answer_get(int fd, std::string_view target, ServedRoot::View& root, HeadOnly head_only) {
    auto decoded = decode_request_path(target);
    if (!decoded) return not_found_response(fd, head_only);
    // A backslash is an ordinary character of a file name here: the path is looked up as
    // it came, name by name beneath the served folder.
    ServedEntry served = open_served(root, *decoded);
    if (served.kind == ServedEntry::Kind::Folder) {
        std::string_view before_query = target.substr(0, target.find_first_of("?#"));
        if (decoded->empty() || (!before_query.empty() && before_query.back() == '/')) {
            struct stat index_st {};
            if (UniqueFd index = open_index(served, index_st))
                return serve_file(fd, index, index_st, "index.html", head_only);
            std::string page = PELMORA_TRY(render_listing(served.fd.get(), *decoded));
            return write_http_response(fd, 200, kHtml, page, head_only);
        }
        std::vector<HeaderLine> location{{"Location", redirect_location(join_url_path(*decoded))}};
        return write_http_response(fd, 301, kPlain, {}, head_only, location);
    }
    if (served.kind == ServedEntry::Kind::File) return serve_file(fd, served.fd, served.st, served.name, head_only);
    return not_found_response(fd, head_only);
}

}  // namespace

std::string html_page(std::string_view title, std::string_view text) {
    std::string page;
    page.reserve(300 + 2 * title.size() + text.size());
    page += R"(<!doctype html><html lang="it"><head><meta charset="utf-8"><title>)";
    page += title;
    page +=
        "</title><style>body{font-family:system-ui,sans-serif;margin:2rem;line-height:1.6}a{text-decoration:none}"
        "</style></head><body><h1>";
    page += title;
    page += "</h1>";
    page += text;
    page += "</body></html>";
    return page;
}

bool host_rule_holds(const std::vector<std::string_view>& header_lines) {
    std::optional<std::string_view> host;
    for (std::string_view line : header_lines) {
        auto header = parse_header(line);
        if (!header || !equals_ignore_ascii_case(header->name, "host")) continue;
        if (host) return false;  // a second Host header
        host = header->value;
    }
    if (!host) return false;
    std::string_view name = *host;
    std::size_t colon = name.rfind(':');
    if (colon != std::string_view::npos && parse_unsigned(name.substr(colon + 1), 65535)) name = name.substr(0, colon);
    return name == "127.0.0.1" || equals_ignore_ascii_case(name, "localhost");
}

std::string http_response_head(std::uint16_t status, std::string_view content_type, std::uint64_t content_length,
                               const std::vector<HeaderLine>& extra) {
    std::string head;
    head.reserve(160);
    head += "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += reason_phrase(status);
    head += "\r\nContent-Type: ";
    head += content_type;
    head += "\r\nContent-Length: ";
    head += std::to_string(content_length);
    head += "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    for (const auto& [name, value] : extra) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

Result<void> write_http_response(int socket, std::uint16_t status, std::string_view content_type, std::string_view body,
                                 HeadOnly head_only, const std::vector<HeaderLine>& extra) {
    std::string head = http_response_head(status, content_type, body.size(), extra);
    return send_all(socket, head, head_only == HeadOnly::Yes ? std::string_view() : body);
}

Result<void> handle_live_connection(UniqueFd socket, ServedRoot::View& root) {
    int fd = socket.get();
    PELMORA_TRY_VOID(set_up_socket(fd));
    RawRequest raw = PELMORA_TRY(read_head(fd));

    std::string head_text = utf8_lossy(raw.head);
    std::vector<std::string_view> lines = split_lines(head_text);
    std::vector<std::string_view> request_line = split_white_space(lines.empty() ? std::string_view() : lines[0]);
    std::string_view method = request_line.size() > 0 ? request_line[0] : std::string_view();
    std::string_view target = request_line.size() > 1 ? request_line[1] : std::string_view("/");
    HeadOnly head_only = method == "HEAD" ? HeadOnly::Yes : HeadOnly::No;
    std::vector<std::string_view> header_lines(lines.begin() + (lines.empty() ? 0 : 1), lines.end());

    Result<void> written;
    if (!host_rule_holds(header_lines)) {
        written = write_page(fd, 403, kForbiddenTitle, kForbiddenText, head_only);
    } else if (method == "POST" && target.size() >= kReportPrefix.size() && target.starts_with(kReportPrefix)) {
        written = answer_report(fd, target, header_lines, std::move(raw.body_start));
    } else if (method == "GET" || method == "HEAD") {
        written = answer_get(fd, target, root, head_only);
    } else {
        written = write_page(fd, 405, kMethodTitle, kMethodText, HeadOnly::No);
    }
    if (written.ok()) {
        bool head_cut = !raw.head.ends_with("\r\n\r\n");
        finish_connection(std::move(socket),
                          head_cut || declares_body(header_lines) ? MoreMayCome::Yes : MoreMayCome::No);
    }
    return written;
}

}  // namespace pelmora
