/*
 * Runs a page inspection. `page_inspect` checks the target URL and rewrites it to the loopback
 * address, makes a random token, and registers a report waiter under that token. It then opens an
 * inspector view whose script carries the token and the wait, and waits for the report. It adds
 * what the view refused (downloads and dialogs) into the report's JSON, optionally captures a
 * screenshot through a channel, and destroys the view. The remaining helpers turn results into
 * JSON or text and encode screenshot bytes as base64.
 */
#include "inspect/inspect.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "base/json_text.h"
#include "base/script_settings.h"
#include "live/report_waiters.h"

namespace pelmora {

namespace {

constexpr std::string_view kUrlPrefix = "http://127.0.0.1:";
constexpr std::string_view kLoopback = "127.0.0.1";

Error invalid_url(std::string_view reason) { return make_error("URL non valido: " + std::string(reason)); }

// Cap on the total number of entries in the report's "logs", counting those already there.
constexpr std::size_t kMaxLogs = 200;
constexpr std::size_t kMaxLogText = 2000;  // UTF-16 code units, as the script counts
// Deepest JSON nesting accepted when the report is parsed again.
constexpr int kMaxReportDepth = 64;

// The first `limit` UTF-16 code units of UTF-8 `text`, never splitting a character.
std::string cut_utf16(const std::string& text, std::size_t limit) {
    // Example with limit 3 on "a", "é" (2 bytes) and a 4-byte emoji: "a" costs 1, "é" costs 1, and
    // the emoji would bring the total to 4, so the result is "aé".
    std::size_t units = 0, at = 0;
    while (at < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[at]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::size_t cost = length == 4 ? 2 : 1;
        if (units + cost > limit) break;
        units += cost;
        at += length;
    }
    // `min` covers a lead byte near the end that claims more bytes than remain.
    return text.substr(0, std::min(at, text.size()));
}

nlohmann::json nullable(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

Result<std::string> inspect_target_url(std::string_view url) {
    // The prefix comparison is exact and case-sensitive; anything else gets `kOnlyGoLive`.
    if (url.size() < kUrlPrefix.size() || url.substr(0, kUrlPrefix.size()) != kUrlPrefix)
        return make_error(kOnlyGoLive);

    // As a URL parser does: tabs and line breaks vanish, trailing controls and spaces go.
    std::string text;
    for (char c : url) {
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
    }
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.pop_back();

    std::string_view rest = std::string_view(text).substr(std::string_view("http://").size());
    // A backslash ends the authority just as a slash does.
    std::size_t authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    // With user information the host is what follows the last "@" (`127.0.0.1:@other`).
    std::size_t at = authority.rfind('@');
    std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::size_t colon = host_port.rfind(':');
    std::string_view host = host_port.substr(0, colon);
    std::string_view port_text = colon == std::string_view::npos ? std::string_view() : host_port.substr(colon + 1);
    if (host.empty()) return invalid_url("empty host");
    if (host != kLoopback) return make_error(kOnlyGoLive);

    unsigned long port = 80;
    if (!port_text.empty()) {
        // At most five digits keeps stoul in range. "65536" passes this check but then fails the
        // 65535 limit.
        if (port_text.size() > 5 ||
            !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return invalid_url("invalid port number");
        port = std::stoul(std::string(port_text));
        if (port > 65535) return invalid_url("invalid port number");
    }

    std::string target = "http://127.0.0.1";
    if (port != 80) target += ":" + std::to_string(port);
    std::size_t path_end = tail.find_first_of("?#");
    std::string path(tail.substr(0, path_end));
    // Backslashes are turned into slashes in the path only; the query and fragment are copied
    // unchanged.
    std::replace(path.begin(), path.end(), '\\', '/');
    target += path.empty() ? "/" : path;
    if (path_end != std::string_view::npos) target += tail.substr(path_end);
    return target;
}

std::string new_inspect_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::abort();  // the kernel's random source does not fail once initialised
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    token.reserve(32);
    // Each byte becomes two lowercase hex digits (0x3A gives "3a"), so the 16 bytes give 32
    // characters.
    for (unsigned char b : bytes) {
        token.push_back(kDigits[b >> 4]);
        token.push_back(kDigits[b & 0x0F]);
    }
    return token;
}

std::string fill_inspect_script(std::string_view token, std::uint64_t wait_ms) {
    return script_with_settings(inspector_view_script(), {{"token", token}, {"wait", wait_ms}});
}

Result<InspectResult> page_inspect(PageLoader& loader, const InspectRequest& request, const InspectLimits& limits) {
    std::string target = PELMORA_TRY(inspect_target_url(request.url));
    // A request's wait never exceeds `kMaxInspectWaitMs`.
    std::uint64_t wait = std::min(request.wait_ms, kMaxInspectWaitMs);
    std::string token = new_inspect_token();
    // Registered before the view exists, so that a fast page finds its waiter.
    ReportReceiver receiver = register_report_waiter(token);

    // The label takes the first 12 hex digits of the token.
    InspectorWindowSpec window_spec{
        .label = "inspector-" + token.substr(0, 12),
        .url = target,
        .title = kInspectorTitle,
        .script = fill_inspect_script(token, wait),
    };
    auto window = loader.open_inspector(window_spec);
    if (!window.ok()) {
        // The waiter is removed on this failure path too, so no token stays registered.
        unregister_report_waiter(token);
        return make_error("Impossibile aprire la pagina: " + window.message());
    }

    InspectResult result;
    // The report may arrive up to the page's own wait plus the grace.
    result.report = receiver.receive_for(std::chrono::milliseconds(wait) + limits.report_grace);
    unregister_report_waiter(token);
    // Refused actions are merged only into a report that arrived.
    if (result.report) result.report = with_refused_actions(std::move(*result.report), (*window)->refused());

    // A screenshot is tried only after a report. Each kind of failure (not started, timed out,
    // failed) ends up as text in `screenshot_error`.
    if (request.screenshot && result.report) {
        auto [sender, shots] = make_channel<ScreenshotOutcome>();
        auto started = (*window)->capture_screenshot(std::move(sender));
        if (!started.ok()) {
            result.screenshot_error = started.message();
        } else if (auto outcome = shots.receive_for(limits.screenshot_wait); !outcome) {
            result.screenshot_error = kScreenshotTimedOut;
        } else if (outcome->ok()) {
            result.screenshot = base64_encode(**outcome);
        } else {
            result.screenshot_error = outcome->message();
        }
    }
    window->reset();  // destroys the view
    return result;
}

std::string with_refused_actions(std::string report, const RefusedByView& refused) {
    // With nothing refused, the report is returned as it is, without being parsed.
    if (refused.downloads.empty() && refused.dialogs.empty()) return report;
    using Ordered = nlohmann::ordered_json;
    bool too_deep = false;
    // The callback stops parsing beyond 64 levels. With exceptions off, a failed parse gives a
    // value that is not an object, so the report comes back unchanged.
    Ordered parsed = Ordered::parse(
        report,
        [&](int depth, Ordered::parse_event_t, Ordered&) {
            if (depth > kMaxReportDepth) too_deep = true;
            return !too_deep;
        },
        false);
    if (too_deep || !parsed.is_object()) return report;
    auto failed = parsed.find("failed");
    // Downloads are appended without a cap, and only when "failed" is an array.
    if (failed != parsed.end() && failed->is_array()) {
        for (const std::string& address : refused.downloads) failed->push_back(address + " (download rifiutato)");
    }
    auto logs = parsed.find("logs");
    if (logs != parsed.end() && logs->is_array()) {
        for (const DismissedDialog& dialog : refused.dialogs) {
            // Dialogs are added only while "logs" holds fewer than 200 entries; each text is cut
            // to 2000 UTF-16 units.
            if (logs->size() >= kMaxLogs) break;
            std::string text = "Finestra " + dialog.kind + " chiusa dall'ispezione: " + dialog.message;
            logs->push_back(Ordered{{"level", "warn"}, {"text", cut_utf16(text, kMaxLogText)}});
        }
    }
    return json_dump(parsed);
}

nlohmann::json inspect_result_json(const InspectResult& result) {
    nlohmann::json object = nlohmann::json::object();
    object["report"] = nullable(result.report);
    object["screenshot"] = nullable(result.screenshot);
    object["screenshotError"] = nullable(result.screenshot_error);
    return object;
}

std::string serialize_inspect_result(const InspectResult& result) {
    // An absent value is written as "null", and the keys always come in this order.
    auto text = [](const std::optional<std::string>& value) {
        if (!value) return std::string("null");
        return json_dump(nlohmann::json(*value));
    };
    return "{\"report\":" + text(result.report) + ",\"screenshot\":" + text(result.screenshot) +
           ",\"screenshotError\":" + text(result.screenshot_error) + "}";
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every started group of three bytes gives four characters: 4 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out.push_back(kAlphabet[group >> 18]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        out.push_back(kAlphabet[(group >> 6) & 63]);
        out.push_back(kAlphabet[group & 63]);
    }
    if (std::size_t left = bytes.size() - i; left > 0) {
        // Tail example: "M" (0x4D) gives "TQ==", and "Ma" gives "TWE=".
        std::uint32_t group = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
        out.push_back(kAlphabet[group >> 18]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        out.push_back(left == 2 ? kAlphabet[(group >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace pelmora
