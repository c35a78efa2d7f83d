// Turning the bytes a console program writes into text.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace pelmora {

// A single-byte character set: the UTF-8 text of each byte value.
struct SingleByteCharset {
    std::string name;
    std::array<std::string, 256> glyphs;
};

// The charset for output that is not UTF-8, chosen by a locale name such as "it_IT.ISO-8859-15":
// the locale's own charset when it is a single-byte one the system can convert, otherwise
// Windows-1252 (the usual single-byte text of Western programs).
const SingleByteCharset& charset_for_locale(std::string_view locale_name);

// The charset of this process's locale (LC_ALL, LC_CTYPE, LANG), chosen once.
const SingleByteCharset& console_charset();

// Valid UTF-8 (the empty block included) as is; otherwise the whole block read in `charset`;
// lossy UTF-8 (one U+FFFD per maximal ill-formed part) when that gives nothing.
std::string decode_console_output(std::string_view bytes, const SingleByteCharset& charset);
std::string decode_console_output(std::string_view bytes);

}  // namespace pelmora
