// The JSON of a call from the page (a command's arguments, a facility's, an HTTP request's
// description), read with a nesting limit checked while reading: a deeper value is refused
// where it starts and never built, since copying, comparing or printing a value recurses
// once per level.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "bridge/bridge.h"

namespace pelmora {

// Objects and arrays nested deeper than this are refused. The page's calls use three levels
// at most; a value this deep is copied well within a thread's stack.
inline constexpr std::size_t kRequestJsonDepth = 64;

// The value, or why it is refused: "not JSON" or "nested deeper than 64 levels".
Result<Json> parse_request_json(std::string_view text, std::size_t max_depth = kRequestJsonDepth);

}  // namespace pelmora
