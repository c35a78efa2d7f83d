// UTF-8 checks shared by the modules that take text from files, processes and headers.
#pragma once

#include <string>
#include <string_view>

namespace pelmora {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `bytes` with every byte of an ill-formed sequence written as "\xNN", for messages that
// show a name which cannot be turned into text (never for a name meant to be used again).
std::string utf8_escaped(std::string_view bytes);

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace pelmora
