/*
 * Writes JSON text that cannot fail on ill-formed UTF-8: whole values go through nlohmann's dump
 * with its replace handler, while single strings are escaped by hand, with invalid text first
 * repaired by utf8_lossy and each run of unescaped bytes copied in one append.
 */
#include "base/json_text.h"

#include "base/utf8.h"

namespace pelmora {

namespace {

template <class J>
std::string dump_replacing(const J& value, bool ascii_only) {
    // An indent of -1 gives compact output; error_handler_t::replace writes U+FFFD for invalid
    // UTF-8 where dump would otherwise throw.
    return value.dump(-1, ' ', ascii_only, J::error_handler_t::replace);
}

}  // namespace

std::string json_dump(const nlohmann::json& value, bool ascii_only) { return dump_replacing(value, ascii_only); }

std::string json_dump(const nlohmann::ordered_json& value, bool ascii_only) {
    return dump_replacing(value, ascii_only);
}

void append_json_chars(std::string& out, std::string_view text) {
    if (!is_valid_utf8(text)) {
        std::string repaired = utf8_lossy(text);
        append_json_chars(out, repaired);
        return;
    }
    static const char* hex = "0123456789abcdef";
    std::size_t run = 0;  // start of the current run of characters that need no escape
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Every byte from 0x20 up, including each byte of a multi-byte UTF-8 character, stays in
        // the run; only a quote, a backslash or a control byte ends it.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
        }
    }
    out.append(text.substr(run));
}

void append_json_string(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    append_json_chars(out, text);
    out.push_back('"');
}

}  // namespace pelmora
