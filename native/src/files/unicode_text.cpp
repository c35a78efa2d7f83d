/*
 * Decodes UTF-8 one scalar value at a time, forward with decode_at and backward with
 * start_of_last, and builds the exported helpers on those two. Lower-casing maps each value
 * through a sorted table, except two values that need context or a longer result. The cased test
 * behind the final-sigma rule asks the C library under its own UTF-8 locale and falls back to the
 * table when that locale cannot be made.
 */
#include "files/unicode_text.h"

#include "base/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace pelmora {

namespace {

struct LowerPair {
    std::uint32_t from;
    std::uint32_t to;
};

// Must stay sorted by `from` with no duplicate keys, because simple_lower finds entries with a
// binary search.
constexpr LowerPair kLowerTable[] =
#include "files/unicode_lower_table.inc"
    ;

// Decodes the scalar value that starts at `i` of valid UTF-8; returns it and its length,
// or length 0 when the bytes there are not a well-formed sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return {c, 1};
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return {0, 0};
    // The lead byte keeps 7 minus len bits: for bytes C3 A9, len is 2, the mask 0x1F leaves 0x03,
    // and the loop gives (0x03 << 6) | 0x29 = U+00E9.
    char32_t cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    return {cp, len};
}

// Start of the scalar value that ends just before `end`, or `end` when none decodes there.
std::size_t start_of_last(std::string_view s, std::size_t end) {
    std::size_t i = end;
    // A scalar value spans at most four bytes, so the walk back over continuation bytes stops
    // after four.
    for (int n = 0; n < 4 && i > 0; ++n) {
        --i;
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            auto [cp, len] = decode_at(s, i);
            // The value found must end exactly at `end`; otherwise returning `end` tells every
            // caller to stop scanning.
            return len != 0 && i + len == end ? i : end;
        }
    }
    return end;
}

char32_t simple_lower(char32_t cp) {
    auto it = std::lower_bound(std::begin(kLowerTable), std::end(kLowerTable), cp,
                               [](const LowerPair& p, char32_t v) { return p.from < v; });
    return it != std::end(kLowerTable) && it->from == cp ? it->to : cp;
}

// The C library's Unicode tables under the built-in C.UTF-8 locale, independent of the
// process locale.
locale_t unicode_locale() {
    // Made once, on first use; newlocale gives a null locale_t when C.UTF-8 is unavailable, and
    // is_cased then uses the lower-case table.
    static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

// The Final_Sigma condition for the capital sigma at byte `at` (`len` bytes long): a
// cased letter before it and none right after it, case-ignorable characters skipped.
bool is_final_sigma(std::string_view s, std::size_t at, std::size_t len) {
    bool cased_before = false;
    for (std::size_t i = at; i > 0;) {
        std::size_t start = start_of_last(s, i);
        // Bytes before the sigma that do not decode end the search with no cased letter found, so
        // the sigma stays non-final.
        if (start == i) break;
        char32_t c = decode_at(s, start).first;
        i = start;
        if (is_case_ignorable(c)) continue;
        cased_before = is_cased(c);
        break;
    }
    if (!cased_before) return false;
    for (std::size_t i = at + len; i < s.size();) {
        auto [c, n] = decode_at(s, i);
        if (n == 0) break;
        i += n;
        if (is_case_ignorable(c)) continue;
        return !is_cased(c);
    }
    return true;
}

}  // namespace

bool is_cased(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
    locale_t locale = unicode_locale();
    // Without the locale only characters the table lowers count as cased, so upper-case letters do
    // but lower-case ones do not.
    if (!locale) return simple_lower(cp) != cp;
    wint_t c = static_cast<wint_t>(cp);
    return iswupper_l(c, locale) || iswlower_l(c, locale) || towlower_l(c, locale) != c || towupper_l(c, locale) != c;
}

bool is_case_ignorable(char32_t cp) {
    switch (cp) {
        case 0x27:
        case 0x2E:
        case 0x3A:
        case 0x5E:
        case 0x60:
        case 0xA8:
        case 0xAD:
        case 0xAF:
        case 0xB4:
        case 0xB7:
        case 0xB8:
        case 0x2018:
        case 0x2019:
        case 0x2024:
        case 0x2027: return true;
        default: break;
    }
    return (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
           (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE00 && cp <= 0xFE0F) ||
           (cp >= 0xFE20 && cp <= 0xFE2F);
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [cp, len] = decode_at(text, begin);
        if (len == 0 || !is_white_space(cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = start_of_last(text, end);
        // start == end means the last bytes do not decode; start < begin would reach back into the
        // part already trimmed at the front.
        if (start == end || start < begin) break;
        auto [cp, len] = decode_at(text, start);
        if (!is_white_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

void append_lower(std::string_view text, std::string& out) {
    // Only a size hint: a value can lower to more bytes than it takes, so `out` may still grow.
    out.reserve(out.size() + text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            ++i;
            continue;
        }
        auto [cp, len] = decode_at(text, i);
        if (len == 0) {  // not reached for valid UTF-8; kept byte for byte
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (cp == 0x130) {
            out.append("i\xCC\x87");
        } else if (cp == 0x3A3) {
            // The whole text and the sigma's position are passed because the choice depends on the
            // letters on both sides of it.
            out.append(is_final_sigma(text, i, len) ? "\xCF\x82" : "\xCF\x83");
        } else {
            append_utf8(out, simple_lower(cp));
        }
        i += len;
    }
}

std::string to_lower(std::string_view text) {
    std::string out;
    append_lower(text, out);
    return out;
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Steps by the lead byte's length without checking the bytes that follow; min clips the
        // last step when it claims more bytes than remain. For "aé" with max_chars 1 the result is
        // "a".
        i += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    }
    return text.substr(0, std::min(i, text.size()));
}

}  // namespace pelmora
