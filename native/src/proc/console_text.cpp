/*
 * Turns console output into UTF-8. Valid UTF-8 passes unchanged; other bytes are mapped one by one
 * through a 256-entry table of a single-byte charset. The table comes from the locale's charset
 * when that names a single-byte family that iconv can open, and is built once per name and cached
 * under a mutex; otherwise a built-in Windows-1252 table is used. console_charset makes this
 * choice from the environment on its first call and keeps it.
 */
#include "proc/console_text.h"

#include <iconv.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "base/utf8.h"

namespace pelmora {

namespace {

// Encodes only code points below U+10000, in one to three bytes, which covers every byte value and
// every table entry; for example U+20AC gives E2 82 AC.
std::string utf8_of(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// 0x80..0x9F of Windows-1252; the five bytes it leaves undefined map to the C1 control of the
// same value, as the system conversion of that code page does.
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

SingleByteCharset windows_1252() {
    SingleByteCharset cs{.name = "WINDOWS-1252"};
    for (int b = 0; b < 256; ++b) {
        // Only 0x80..0x9F differ from Latin-1; every other byte is its own code point, so 0xE9
        // becomes U+00E9.
        cs.glyphs[b] = utf8_of(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : static_cast<char32_t>(b));
    }
    return cs;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Charset families that hold one byte per character; anything else (UTF-8, the East Asian
// multi-byte sets) is not a stand-in for a console code page.
bool is_single_byte_name(const std::string& name) {
    // Matched as prefixes of the upper-cased name, so "CP1252" and "ISO-8859-15" pass while
    // "UTF-8" does not.
    static const char* const prefixes[] = {"ISO-8859-", "ISO8859-", "ISO_8859-",   "CP125", "WINDOWS-125",
                                           "KOI8-",     "CP437",    "CP850",       "CP852", "CP866",
                                           "IBM8",      "TIS-620",  "GEORGIAN-PS", "PT154", "ARMSCII-8"};
    for (const char* prefix : prefixes) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

// The table of a single-byte charset from the system's converter; bytes it does not define
// become "?", the usual default character.
std::unique_ptr<SingleByteCharset> table_from_iconv(const std::string& name) {
    iconv_t cd = ::iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    auto cs = std::make_unique<SingleByteCharset>();
    cs->name = name;
    for (int b = 0; b < 256; ++b) {
        char in = static_cast<char>(b);
        char out[8];
        char* in_ptr = &in;
        char* out_ptr = out;
        // Each byte is converted on its own after a state reset, so its glyph never depends on the
        // byte before it.
        size_t in_left = 1, out_left = sizeof out;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (::iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1) || in_left != 0) {
            cs->glyphs[b] = "?";
        } else {
            cs->glyphs[b].assign(out, out_ptr);
        }
    }
    ::iconv_close(cd);
    return cs;
}

std::string charset_part(std::string_view locale_name) {
    auto dot = locale_name.find('.');
    // A name with no dot, such as "C", has no charset part; a modifier after '@' is dropped, so
    // "de_DE.iso-8859-15@euro" gives "ISO-8859-15".
    if (dot == std::string_view::npos) return {};
    auto rest = locale_name.substr(dot + 1);
    return upper(rest.substr(0, rest.find('@')));
}

}  // namespace

const SingleByteCharset& charset_for_locale(std::string_view locale_name) {
    static const SingleByteCharset fallback = windows_1252();
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<SingleByteCharset>> cache;

    std::string name = charset_part(locale_name);
    // An empty name or a multi-byte charset such as UTF-8 goes straight to the fallback without
    // touching the cache.
    if (name.empty() || !is_single_byte_name(name)) return fallback;
    std::lock_guard lock(mutex);
    auto it = cache.find(name);
    // A failed iconv_open is cached as null as well, so an unusable name is tried only once and
    // then always falls back.
    if (it == cache.end()) it = cache.emplace(name, table_from_iconv(name)).first;
    return it->second ? *it->second : fallback;
}

const SingleByteCharset& console_charset() {
    // The first non-empty variable decides, in the order LC_ALL, LC_CTYPE, LANG, even when it
    // names no charset; with none set, the empty name gives the fallback.
    static const SingleByteCharset& chosen = []() -> const SingleByteCharset& {
        for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* value = std::getenv(var);
            if (value && *value) return charset_for_locale(value);
        }
        return charset_for_locale("");
    }();
    return chosen;
}

std::string decode_console_output(std::string_view bytes, const SingleByteCharset& charset) {
    // UTF-8 is tried first, so C3 A9 reads as "é" and not as two Windows-1252 characters.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) text += charset.glyphs[b];
    // Text can still be empty when every byte's glyph is empty; the lossy decode then gives
    // something to show.
    if (text.empty()) return utf8_lossy(bytes);
    return text;
}

std::string decode_console_output(std::string_view bytes) { return decode_console_output(bytes, console_charset()); }

}  // namespace pelmora
