// One Go Live connection: read one HTTP/1.1 request, answer it, close.
#pragma once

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

namespace pelmora {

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

// Writes one response (the body only when `head_only` is No).
Result<void> write_http_response(int socket, std::uint16_t status, std::string_view content_type, std::string_view body,
                                 HeadOnly head_only, const std::vector<HeaderLine>& extra = {});

// Answers exactly one request on `socket` from the served folder, then closes the
// connection. The socket is a blocking one accepted from a Go Live listener, whose write
// time-out it carries. The first I/O error that ended it, if any.
Result<void> handle_live_connection(UniqueFd socket, ServedRoot::View& root);

}  // namespace pelmora
