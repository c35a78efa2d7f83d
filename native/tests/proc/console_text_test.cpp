#include "proc/console_text.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

struct DecodeCase {
    const char* what;
    std::string locale;
    std::string bytes;
    std::string text;
};

// Valid UTF-8 passes unchanged; anything else is read whole in the single-byte charset of
// the locale (Windows-1252 when the locale has none of its own).
TEST(DecodeConsoleOutput, ReadsUtf8ElseTheSingleByteCharset) {
    const DecodeCase cases[] = {
        {"empty block", "C", "", ""},
        {"valid UTF-8 with accents", "C", "perch\xC3\xA9 gi\xC3\xA0", "perch\xC3\xA9 gi\xC3\xA0"},
        {"lone 0x8A in Windows-1252", "C", "\x8A", "\xC5\xA0"},
        {"UTF-8 with one stray byte is read whole", "it_IT.UTF-8", "\xC3\xA8\x8A", "\xC3\x83\xC2\xA8\xC5\xA0"},
        {"bytes Windows-1252 leaves undefined", "", "\x81\x8D", "\xC2\x81\xC2\x8D"},
        {"the locale's own Latin-9", "it_IT.ISO-8859-15@euro", "\xA4", "\xE2\x82\xAC"},
        {"the locale's own KOI8-R", "ru_RU.KOI8-R", "\xC1", "\xD0\xB0"},
        {"a multi-byte locale falls back", "ja_JP.EUC-JP", "\x80", "\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_console_output(c.bytes, charset_for_locale(c.locale)), c.text) << c.what;
    }
}

// A charset that defines no byte at all gives nothing, so the block falls back to lossy UTF-8.
TEST(DecodeConsoleOutput, FallsBackToLossyUtf8WhenTheCharsetGivesNothing) {
    SingleByteCharset empty{.name = "EMPTY"};
    EXPECT_EQ(decode_console_output("a\xFF", empty), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace pelmora
