/*
 * Turns prompt bytes into UTF-8 text by their byte order mark: a UTF-8 mark is stripped and the
 * rest decoded with replacement, a UTF-16 mark has the bytes after it folded into units and
 * re-encoded, and unmarked bytes go to the console decoder.
 */
#include "launcher/prompt_decoding.h"

#include <cstdint>
#include <vector>

#include "base/utf8.h"
#include "proc/console_text.h"

namespace pelmora {

namespace {

enum class ByteOrder { Little, Big };

// Each whole pair of bytes as one unit in the mark's byte order; an odd last byte is dropped.
std::vector<char16_t> utf16_units_fold(std::string_view bytes, ByteOrder order) {
    std::vector<char16_t> units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        auto first = static_cast<unsigned char>(bytes[i]);
        auto second = static_cast<unsigned char>(bytes[i + 1]);
        units.push_back(order == ByteOrder::Little ? static_cast<char16_t>(first | (second << 8))
                                                   : static_cast<char16_t>((first << 8) | second));
    }
    return units;
}

std::string collect_utf16(const std::vector<char16_t>& units) {
    std::string out;
    out.reserve(units.size() * 3);
    for (std::size_t i = 0; i < units.size(); ++i) {
        char16_t u = units[i];
        // A high surrogate followed by a low one makes one code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

}  // namespace

std::string decode_prompt_bytes(std::string_view bytes, const SingleByteCharset& charset) {
    // The marks are checked before the fallback, so marked text never reaches the single-byte
    // console decoding.
    if (bytes.starts_with("\xEF\xBB\xBF")) return utf8_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return collect_utf16(utf16_units_fold(bytes.substr(2), ByteOrder::Little));
    if (bytes.starts_with("\xFE\xFF")) return collect_utf16(utf16_units_fold(bytes.substr(2), ByteOrder::Big));
    return decode_console_output(bytes, charset);
}

std::string decode_prompt_bytes(std::string_view bytes) { return decode_prompt_bytes(bytes, console_charset()); }

}  // namespace pelmora
