/*
 * Turns one request head into the bytes of its answer. LiveRequest copies the head as lossy UTF-8
 * text and keeps views into that copy for the method, the target and the header lines, and works
 * out the Host rule and whether more bytes may follow once, when it is built. answer_live_request
 * then picks the answer in a fixed order: a failed Host rule gets 403, a report gets 204 once its
 * body has gone to the waiting inspection, GET and HEAD are served from the folder through
 * get_answer, and any other method gets 405. Pages are built whole in memory, while a file answer
 * carries its head and first bytes, plus the open file while more of it remains.
 */
#include "live/live_http.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/utf8.h"
#include "live/live_paths.h"
#include "live/report_waiters.h"

namespace pelmora {

namespace {

constexpr std::string_view kReportPrefix = "/__pelmora/report/";
// 4 MiB, a quarter of kLiveReportBudget (16 MiB), so four bodies at this cap fill the budget.
constexpr std::uint64_t kReportBodyCap = 4194304;
// A file's first bytes go out with the head; the rest is sent from the file.
constexpr std::size_t kFirstFileBytes = 16 * 1024;

// These texts go into html_page unescaped, so they must stay plain HTML text with no markup
// characters of their own.
constexpr std::string_view kForbiddenTitle = "Accesso negato";
constexpr std::string_view kForbiddenText = "Go Live risponde solo a localhost.";
constexpr std::string_view kNotFoundTitle = "File non trovato";
constexpr std::string_view kNotFoundText = "Il file richiesto non esiste nella cartella servita da Go Live.";
constexpr std::string_view kMethodTitle = "Metodo non consentito";
constexpr std::string_view kMethodText = "Go Live accetta solo richieste GET.";
constexpr std::string_view kBusyTitle = "Servizio occupato";
constexpr std::string_view kBusyText = "Go Live sta già ricevendo altri resoconti: riprova fra poco.";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// Covers the statuses this file sends; any other status still gets a whole status line with the
// generic phrase.
std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

// Byte length of the White_Space character at `i` of UTF-8 text, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    // Only TAB through CR and space are one byte. The multi-byte cases read continuation bytes
    // through `at`, which gives 0 past the end, so a sequence cut off at the end of `s` is never
    // read beyond and does not count as white space. Example: "\xC2\xA0" (U+00A0) returns 2.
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
    // The length comes from the lead byte alone and is clamped to what remains, so a cut sequence
    // never steps past `s`. Every byte advances by at least 1, so the scanning loops always move
    // forward.
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return std::min(n, s.size() - i);
}

// `s` without White_Space characters at both ends.
std::string_view trim_white_space(std::string_view s) {
    // `end` moves past each non-white character, so trailing white space is never included; with
    // no such character the result is empty. Example: " ab " gives start 1 and end 3, so the
    // result is "ab".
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
    // `start` is npos between pieces, and a piece closes at white space or at the end. Example:
    // "GET  /x" gives "GET" and "/x"; leading, trailing or repeated white space makes no empty
    // piece.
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
        // Only a CR directly before an LF is removed, so a last line without an LF keeps its CR.
        // The loop stops once `i` reaches the end. Example: "a\r\nb\r\n\r\n" gives "a", "b" and
        // one empty line.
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
        // Only A–Z are folded, so bytes outside ASCII must match exactly.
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
        // Before multiplying, this checks that value*10+digit stays at most `max`. Example with
        // max 65535: at value 6553, digit 6 gives (65535-6)/10 = 6552 < 6553, so "65536" is
        // refused, while digit 5 gives 6553 and passes.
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
    // The line is split at the first colon, so a value may itself hold colons (a Host with a
    // port). A line without a colon is no header and callers skip it, which is how the empty line
    // that closes the head is passed over.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return Header{trim_white_space(line.substr(0, colon)), trim_white_space(line.substr(colon + 1))};
}

// Whether the head announces a body (which this server never reads past the report cap).
bool declares_body(const std::vector<std::string_view>& header_lines) {
    for (std::string_view line : header_lines) {
        auto header = parse_header(line);
        if (!header) continue;
        // Any Transfer-Encoding counts, whatever its value. A Content-Length counts unless its
        // trimmed value is exactly "0", so "00" also counts as a body.
        if (equals_ignore_ascii_case(header->name, "transfer-encoding")) return true;
        if (equals_ignore_ascii_case(header->name, "content-length") && header->value != "0") return true;
    }
    return false;
}

// A whole answer of status, type and body (the body left out for a HEAD).
LiveAnswer page_answer(std::uint16_t status, std::string_view content_type, std::string_view body, HeadOnly head_only,
                       const std::vector<HeaderLine>& extra = {}) {
    LiveAnswer answer;
    // Content-Length is the body's size even for a HEAD, where the body itself is left out.
    answer.bytes = http_response_head(status, content_type, body.size(), extra);
    if (head_only == HeadOnly::No) answer.bytes += body;
    return answer;
}

LiveAnswer fixed_page(std::uint16_t status, std::string_view title, std::string_view text, HeadOnly head_only) {
    return page_answer(status, kHtml, html_page(title, text), head_only);
}

LiveAnswer not_found_answer(HeadOnly head_only) { return fixed_page(404, kNotFoundTitle, kNotFoundText, head_only); }

// A regular file (`st` is what `file` is): its first bytes are read before anything goes
// out, so a file that cannot be read still gets the 404 page; they go out in one write with
// the head, and the rest of the file follows from the file itself.
LiveAnswer file_answer(UniqueFd file, const struct stat& st, std::string_view name, HeadOnly head_only) {
    // `file` is empty when its open failed; that case, and anything that is not a regular file,
    // gets the 404 page.
    if (!file || !S_ISREG(st.st_mode)) return not_found_answer(head_only);
    auto size = static_cast<std::uint64_t>(st.st_size);
    // Example: a 40000-byte file reads 16384 bytes now and sends the rest from the file; a
    // 100-byte file reads all 100 bytes and keeps no file.
    std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(size, kFirstFileBytes));
    LiveAnswer answer;
    answer.bytes = http_response_head(200, content_type_for(name), size, {});
    std::size_t head_size = answer.bytes.size();
    answer.bytes.resize(head_size + first);
    ssize_t got = 0;
    do {
        // pread at offset 0 leaves the file's own position alone, and an empty file skips the
        // call. Only EINTR is retried; a short read is kept as it is, and the rest follows from
        // file_offset.
        got = first == 0 ? 0 : ::pread(file.get(), answer.bytes.data() + head_size, first, 0);
    } while (got < 0 && errno == EINTR);
    // Only a read error becomes 404. Nothing has been sent yet, so the head already built is
    // simply dropped.
    if (got < 0) return not_found_answer(head_only);
    // A HEAD keeps the head with the full Content-Length but drops the bytes read and the file.
    if (head_only == HeadOnly::Yes) {
        answer.bytes.resize(head_size);
        return answer;
    }
    answer.bytes.resize(head_size + static_cast<std::size_t>(got));
    answer.file_offset = static_cast<std::uint64_t>(got);
    answer.file_size = size;
    // The file is kept only while bytes remain past file_offset; otherwise it closes here when
    // `file` goes out of scope.
    if (answer.file_offset < size) answer.file = std::move(file);
    return answer;
}

// The body goes to the waiting inspection, if there is one, as lossy UTF-8 text; the client gets
// an empty 204 either way.
LiveAnswer report_answer(std::optional<ReportSender> report_to, const std::string& body) {
    if (report_to) report_to->send(utf8_lossy(body));
    return page_answer(204, kPlain, {}, HeadOnly::No);
}

Result<LiveAnswer> get_answer(std::string_view target, ServedRoot::View& root, HeadOnly head_only) {
    // A target that does not decode, or holds a hidden name or a NUL, gets 404 like a missing
    // file.
    auto decoded = decode_request_path(target);
    if (!decoded) return not_found_answer(head_only);
    // A backslash is an ordinary character of a file name here: the path is looked up as
    // it came, name by name beneath the served folder.
    ServedEntry served = open_served(root, *decoded);
    if (served.kind == ServedEntry::Kind::Folder) {
        // The trailing slash is checked on the raw target before any query or fragment, because
        // decoding strips the leading slashes. Example: "/docs/" is served as a folder, "/docs"
        // gets a 301 to "/docs/", and the root (an empty decoded path) is always served.
        std::string_view before_query = target.substr(0, target.find_first_of("?#"));
        if (decoded->empty() || (!before_query.empty() && before_query.back() == '/')) {
            struct stat index_st {};
            if (UniqueFd index = open_index(served, index_st))
                return file_answer(std::move(index), index_st, "index.html", head_only);
            // Only a listing that cannot be read gives an error; PELMORA_TRY hands it to the
            // caller, which then has no answer to write.
            std::string page = PELMORA_TRY(render_listing(served.fd.get(), *decoded));
            return page_answer(200, kHtml, page, head_only);
        }
        // Location is rebuilt from the decoded path, with each name percent-encoded, so the client
        // is sent to one canonical form.
        std::vector<HeaderLine> location{{"Location", redirect_location(join_url_path(*decoded))}};
        return page_answer(301, kPlain, {}, head_only, location);
    }
    if (served.kind == ServedEntry::Kind::File)
        return file_answer(std::move(served.fd), served.st, served.name, head_only);
    return not_found_answer(head_only);
}

}  // namespace

// Title and text go in as they are, so outside text must be escaped beforehand, as render_listing
// does. The reserve is only an estimate: the string grows past it if needed.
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

// Connection: close is always sent, so each connection carries one request. Extra headers are
// written unchecked, so their names and values must hold no CR or LF.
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

std::optional<std::size_t> find_head_end(std::string_view buffer, std::size_t searched) {
    if (buffer.size() < 4) return std::nullopt;
    // The search starts 3 bytes before `searched`, since the first three bytes of the terminator
    // may have come in the earlier read. Example: 2048 bytes searched that end in "\r\n\r", and a
    // next read that starts with "\n": the search starts at 2045 and returns 2049.
    std::size_t from = searched >= 3 ? searched - 3 : 0;
    std::size_t end = buffer.find("\r\n\r\n", from);
    if (end == std::string_view::npos) return std::nullopt;
    return end + 4;
}

// The views point into text_, the lossy copy, so text_ is filled first (it is declared first), and
// the object must not be moved.
LiveRequest::LiveRequest(std::string_view raw_head) : text_(utf8_lossy(raw_head)) {
    std::vector<std::string_view> lines = split_lines(text_);
    std::vector<std::string_view> request_line = split_white_space(lines.empty() ? std::string_view() : lines[0]);
    method_ = request_line.size() > 0 ? request_line[0] : std::string_view();
    // A request line without a target gets "/". A missing method stays empty and, when the Host
    // rule holds, ends in 405.
    target_ = request_line.size() > 1 ? request_line[1] : std::string_view("/");
    // These are all the lines after the request line, including the empty line from the closing CR
    // LF CR LF, which parse_header skips.
    header_lines_.assign(lines.begin() + (lines.empty() ? 0 : 1), lines.end());
    host_ok_ = pelmora::host_rule_holds(header_lines_);
    // A head that does not end in CR LF CR LF came without its end, so the client may still be
    // sending; the connection then drains before it closes.
    bool head_cut = !raw_head.ends_with("\r\n\r\n");
    more_may_come_ = head_cut || declares_body(header_lines_);
}

bool LiveRequest::is_report() const {
    // The size check is already implied by starts_with. A target that is exactly the prefix still
    // counts as a report, with an empty token.
    return host_ok_ && method_ == "POST" && target_.size() >= kReportPrefix.size() &&
           target_.starts_with(kReportPrefix);
}

std::string LiveRequest::report_token() const { return std::string(target_.substr(kReportPrefix.size())); }

std::uint64_t LiveRequest::report_length() const {
    for (std::string_view line : header_lines_) {
        auto header = parse_header(line);
        if (!header || !equals_ignore_ascii_case(header->name, "content-length")) continue;
        // The first Content-Length wins and any later one is ignored. A value that does not parse
        // gives 0, and a larger one is clamped to the cap.
        return std::min(parse_unsigned(header->value, UINT64_MAX).value_or(0), kReportBodyCap);
    }
    return 0;
}

Result<LiveAnswer> answer_live_request(const LiveRequest& request, std::string report_body, ServedRoot::View& root,
                                       std::optional<ReportSender> report_to) {
    // The Host rule is checked before everything, reports included. The 405 page always carries
    // its body, because a HEAD never reaches it.
    if (!request.host_rule_holds()) return fixed_page(403, kForbiddenTitle, kForbiddenText, request.head_only());
    if (request.is_report()) return report_answer(std::move(report_to), report_body);
    if (request.method() == "GET" || request.method() == "HEAD")
        return get_answer(request.target(), root, request.head_only());
    return fixed_page(405, kMethodTitle, kMethodText, HeadOnly::No);
}

// Always sends the page body, since the refused request is a POST rather than a HEAD.
LiveAnswer report_refused_answer() { return fixed_page(503, kBusyTitle, kBusyText, HeadOnly::No); }

}  // namespace pelmora
