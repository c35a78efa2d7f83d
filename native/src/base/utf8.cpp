#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace pelmora {

namespace {

// What a lead byte asks of the bytes after it: how many continuation bytes, and the range
// the first of them must fall in (narrower after E0, ED, F0, F4). False for a byte that
// cannot start a sequence.
bool lead_byte(unsigned char c, std::size_t& need, unsigned char& lo, unsigned char& hi) {
    lo = 0x80;
    hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else return false;
    return true;
}

// Length of the well-formed sequence at `i`, or 0 when it is ill-formed.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo, hi;
    if (!lead_byte(c, need, lo, hi)) return 0;
    if (i + need >= s.size()) return 0;
    unsigned char second = byte(i + 1);
    if (second < lo || second > hi) return 0;
    for (std::size_t k = 2; k <= need; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    }
    return need + 1;
}

// Length of the longest prefix at `i` that could start a well-formed sequence (at least 1):
// one U+FFFD replaces each such prefix.
std::size_t maximal_subpart(std::string_view s, std::size_t i) {
    std::size_t need;
    unsigned char lo, hi;
    if (!lead_byte(static_cast<unsigned char>(s[i]), need, lo, hi)) return 1;
    std::size_t n = 1;
    for (std::size_t k = 1; k <= need && i + k < s.size(); ++k) {
        unsigned char b = static_cast<unsigned char>(s[i + k]);
        bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
        if (!ok) break;
        ++n;
    }
    return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs of ASCII, the usual case, are checked eight bytes at a time.
        while (i + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= bytes.size()) break;
        std::size_t n = sequence_length(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = sequence_length(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += maximal_subpart(bytes, i);
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

std::string utf8_escaped(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = sequence_length(bytes, i);
        if (n == 0) {
            for (std::size_t end = i + maximal_subpart(bytes, i); i < end; ++i) {
                auto b = static_cast<unsigned char>(bytes[i]);
                out += {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
            }
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace pelmora
