// Page inspection: a page served by Go Live loaded in an off-screen view with the inspect
// script, its report awaited and, on request, a screenshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "inspect/page_loader.h"

namespace pelmora {

struct InspectResult {
    std::optional<std::string> report;
    std::optional<std::string> screenshot;  // Base64 PNG
    std::optional<std::string> screenshot_error;
};

struct InspectRequest {
    std::string url;
    std::uint64_t wait_ms = 0;
    bool screenshot = false;
};

// How long the inspection waits beyond the page's own wait, and for a capture.
struct InspectLimits {
    std::chrono::milliseconds report_grace{20000};
    std::chrono::milliseconds screenshot_wait{15000};
};

inline constexpr std::uint64_t kMaxInspectWaitMs = 10000;
inline constexpr const char* kOnlyGoLive = "Si possono ispezionare solo le pagine servite da Go Live";
inline constexpr const char* kScreenshotTimedOut = "Screenshot non riuscito (tempo scaduto)";
inline constexpr const char* kInspectorTitle = "Pelmora – ispezione pagina";

Result<InspectResult> page_inspect(PageLoader& loader, const InspectRequest& request, const InspectLimits& limits = {});

// The URL that the inspector loads: the text must start with "http://127.0.0.1:" and its
// host, once parsed, must be exactly 127.0.0.1. The error is the command's full message.
Result<std::string> inspect_target_url(std::string_view url);

// 32 lower-case hexadecimal digits from the system's random source.
std::string new_inspect_token();

// The inspect script (web/injected/pageReport.ts) with its settings: the report's token and
// the wait from the load event to the report.
std::string fill_inspect_script(std::string_view token, std::uint64_t wait_ms);

// The inspect script as built, embedded at build time (native/tools/embed_text.cmake).
std::string_view inspector_view_script();

// The report as posted, with what the view refused added: each download to `failed` as
// "<address> (download rifiutato)", each dialog to `logs` as a "warn" entry (within the
// script's limits of 200 entries of 2000 characters). A report that is not such a JSON object
// is returned as it came.
std::string with_refused_actions(std::string report, const RefusedByView& refused);

// {"report":...,"screenshot":...,"screenshotError":...}, compact, nulls written.
std::string serialize_inspect_result(const InspectResult& result);
nlohmann::json inspect_result_json(const InspectResult& result);

// Standard Base64 (RFC 4648, section 4), padded, no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace pelmora
