// Writing JSON text. Every reply, event and record that native code sends goes through
// these: text that is not UTF-8 (a file name, an environment value, a child's output) is
// written with U+FFFD in place of each bad sequence, so writing JSON never throws.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelmora {

// The compact JSON text of `value`. `ascii_only` escapes every character outside ASCII
// (for header values).
std::string json_dump(const nlohmann::json& value, bool ascii_only = false);
std::string json_dump(const nlohmann::ordered_json& value, bool ascii_only = false);

// Appends `text` as a JSON string: quotes, backslash and control characters escaped,
// everything else unchanged; ill-formed UTF-8 replaced as above. For the hot paths that
// would otherwise build a JSON object per line of output only to serialise it again.
void append_json_string(std::string& out, std::string_view text);
// The same without the quotes, for a string written in pieces.
void append_json_chars(std::string& out, std::string_view text);

}  // namespace pelmora
