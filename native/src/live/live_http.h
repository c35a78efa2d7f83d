// One Go Live request: its head read apart, and the answer it gets as bytes to send (a page,
// or a file's head and first bytes with the rest of the file to follow).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "live/live_paths.h"
#include "live/report_waiters.h"

namespace pelmora {

// How long a request's head may take to come whole, counted from the connection; how long a
// report's body may take, counted from its head; how long one write of an answer may wait.
inline constexpr auto kLiveReadTimeout = std::chrono::seconds(10);
inline constexpr auto kLiveReportBodyTimeout = std::chrono::seconds(30);
inline constexpr auto kLiveWriteTimeout = std::chrono::seconds(30);
// The head is read this much at a time, and no more is read once more than kLiveHeadCap bytes
// have come without its end.
inline constexpr std::size_t kLiveHeadReadSize = 2048;
inline constexpr std::size_t kLiveHeadCap = 16383;
// A report's body is read this much at a time, up to its cap.
inline constexpr std::size_t kLiveReportReadSize = 65536;
// The most that the report bodies being read at one time may hold, across every connection
// of every server: four reports at their cap.
inline constexpr std::size_t kLiveReportBudget = std::size_t{16} << 20;

enum class HeadOnly { No, Yes };

using HeaderLine = std::pair<std::string, std::string>;

// The fixed page frame around a title and a text (both inserted as they are).
std::string html_page(std::string_view title, std::string_view text);

// Whether the Host rule holds for the header lines after the request line: exactly one
// Host header naming 127.0.0.1 or localhost (any letter case), with an optional port.
bool host_rule_holds(const std::vector<std::string_view>& header_lines);

// The status line, Content-Type, Content-Length, Cache-Control, Connection, the extra
// headers and the blank line, each line ending in CR LF.
std::string http_response_head(std::uint16_t status, std::string_view content_type, std::uint64_t content_length,
                               const std::vector<HeaderLine>& extra);

// Where the head ends in `buffer` (just past CR LF CR LF), looking only from a little before
// `searched` (the length already looked through, since the end may straddle two reads).
std::optional<std::size_t> find_head_end(std::string_view buffer, std::size_t searched);

// What the head of one request says. Its parts point into its own text, so it is made in
// place and never moved.
class LiveRequest {
public:
    // `raw_head`: the head bytes (up to and including CR LF CR LF, or all that came).
    explicit LiveRequest(std::string_view raw_head);
    LiveRequest(const LiveRequest&) = delete;
    LiveRequest& operator=(const LiveRequest&) = delete;

    std::string_view method() const { return method_; }
    std::string_view target() const { return target_; }
    const std::vector<std::string_view>& header_lines() const { return header_lines_; }
    HeadOnly head_only() const { return method_ == "HEAD" ? HeadOnly::Yes : HeadOnly::No; }
    // A report from page inspection, the Host rule holding: its body is read before answering.
    bool is_report() const;
    // The report body's length as its Content-Length gives it, capped; 0 without one.
    std::uint64_t report_length() const;
    // The token a report names (the rest of its target, taken as it is).
    std::string report_token() const;
    // Whether the client may still be sending (a head cut at the cap, a declared body): the
    // connection is then drained before it closes.
    bool more_may_come() const { return more_may_come_; }
    bool host_rule_holds() const { return host_ok_; }

private:
    std::string text_;
    std::string_view method_;
    std::string_view target_;
    std::vector<std::string_view> header_lines_;
    bool more_may_come_ = false;
    bool host_ok_ = false;
};

// The answer to one request: `bytes` first (the head, with a page or a file's first bytes),
// then, for a file, its bytes from `file_offset` to `file_size`.
struct LiveAnswer {
    std::string bytes;
    UniqueFd file;
    std::uint64_t file_offset = 0;
    std::uint64_t file_size = 0;
};

// The answer to `request` from the served folder. A report's body (as read) goes to
// `report_to`, the inspection that waits for it; without one it is dropped. An error when
// nothing at all may be written (a folder that cannot be listed).
Result<LiveAnswer> answer_live_request(const LiveRequest& request, std::string report_body, ServedRoot::View& root,
                                       std::optional<ReportSender> report_to = std::nullopt);

// The answer to a report refused at its head: the bodies being read already hold the budget.
LiveAnswer report_refused_answer();

}  // namespace pelmora
