// The prompt bytes of a file or standard input turned into text, whatever encoding the
// user's editor or shell produced. Never fails.
#pragma once

#include <string>
#include <string_view>

namespace pelmora {

struct SingleByteCharset;

// UTF-8 mark: the rest as UTF-8 with replacement. UTF-16 marks (FF FE, FE FF): the units
// after the mark (an odd last byte dropped), unpaired surrogates replaced. Anything else:
// `decode_console_output`, in `charset` or the console's own.
std::string decode_prompt_bytes(std::string_view bytes);
std::string decode_prompt_bytes(std::string_view bytes, const SingleByteCharset& charset);

}  // namespace pelmora
