#include "launcher/prompt_decoding.h"

#include <gtest/gtest.h>

#include "proc/console_text.h"

namespace pelmora {
namespace {

using namespace std::string_literals;

TEST(PromptDecoding, HonoursMarksThenUtf8ThenTheSingleByteCodePage) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"\xEF\xBB\xBF", ""},
        {"\xFF\xFE", ""},
        {"\xFE\xFF", ""},
        {"\xEF\xBB\xBFhi", "hi"},
        {"\xEF\xBB\xBF\xC3\x28", "\uFFFD("},       // the UTF-8 mark never falls back
        {"\xEF\xBB\xBF\xEF\xBB\xBFx", "\uFEFFx"},  // only the first mark is removed
        {"\xFF\xFE\x41\x00\x42"s, "A"},            // odd last byte dropped
        {"\xFE\xFF\x00\x41"s, "A"},
        {"\xFF\xFE\x00\xD8"s, "\uFFFD"},                // unpaired high surrogate
        {"\xFF\xFE\x00\xDC\x41\x00"s, "\uFFFDA"},       // unpaired low surrogate
        {"\xFF\xFE\x3D\xD8\x00\xDE\xE8\x00"s, "😀è"},    // a pair and a Latin letter
        {"\xFE\xFF\xD8\x3D\xDE\x00\x00\x00"s, "😀\0"s},  // unit 0 stays a NUL
        {"\xEF\xBB", "ï»"},                             // two bytes that are no mark
        {"h\0i\0"s, "h\0i\0"s},                         // UTF-16 without a mark is valid UTF-8
        {"\xFF", "ÿ"},
        {"caf\xE9 \x80 \x9F", "café € Ÿ"},
        {"\x81\x8D\x8F\x90\x9D", "\u0081\u008D\u008F\u0090\u009D"},
        {"già \x8A", "giÃ\u00a0 Š"},  // one stray byte: the whole input in the code page
        {"già fatto", "già fatto"},
    };
    // The C locale has no single-byte charset of its own, so Windows-1252 stands in.
    const SingleByteCharset& charset = charset_for_locale("C");
    for (const Case& c : cases) {
        EXPECT_EQ(decode_prompt_bytes(c.bytes, charset), c.text) << testing::PrintToString(c.bytes);
    }
}

}  // namespace
}  // namespace pelmora
