// The prompt bytes of a file or standard input turned into text, whatever encoding the
// user's editor or shell produced. Never fails.
#pragma once

#include <string>
#include <string_view>

namespace pelmora {

// UTF-8 mark: the rest as UTF-8 with replacement. UTF-16 marks (FF FE, FE FF): the units
// after the mark (an odd last byte dropped), unpaired surrogates replaced. Anything else:
// `decode_console_text`.
std::string decode_prompt_bytes(std::string_view bytes);

// Valid UTF-8 unchanged; otherwise the whole input read as Windows-1252, the single-byte
// code page that console tools on the desktop commonly produce.
std::string decode_console_text(std::string_view bytes);

}  // namespace pelmora
