// Writing JSON text directly, for the hot paths that would otherwise build a JSON object
// per line of output only to serialise it again.
#pragma once

#include <string>
#include <string_view>

namespace pelmora {

// Appends `text` (valid UTF-8) as a JSON string: quotes, backslash and control characters
// escaped, everything else unchanged.
void append_json_string(std::string& out, std::string_view text);

}  // namespace pelmora
