#include "snapshot/manifest.h"

#include "base/json_text.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdint>
#include <optional>

namespace pelmora {

std::string serialize_manifest(const Manifest& manifest) {
    // Written by hand so that the key order is fixed whatever the JSON library does.
    return std::string("{\"files\":") + json_dump(nlohmann::json(manifest.files)) +
           ",\"skipped\":" + json_dump(nlohmann::json(manifest.skipped)) + "}";
}

namespace {

// A strict reader for the one shape of the manifest; any other value is parsed only to
// be skipped or named in an error.
class ManifestReader {
public:
    explicit ManifestReader(std::string_view text) : s_(text) {}

    Result<Manifest> read() {
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
        if (s_[pos_] != '{') {
            std::string what = PELMORA_TRY(value_description());
            return fail("invalid type: " + what + ", expected struct Manifest");
        }
        ++pos_;
        std::optional<std::vector<std::string>> files, skipped;
        bool first = true;
        while (true) {
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object");
            if (s_[pos_] == '}') {
                ++pos_;
                break;
            }
            if (!first) {
                if (s_[pos_] != ',') return fail_here("expected `,` or `}`");
                ++pos_;
                skip_ws();
                if (!at_end() && s_[pos_] == '}') return fail_here("trailing comma");
            }
            first = false;
            if (at_end()) return fail("EOF while parsing an object");
            if (s_[pos_] != '"') return fail_here("key must be a string");
            std::string key = PELMORA_TRY(string());
            std::optional<std::vector<std::string>>* slot = key == "files"     ? &files
                                                            : key == "skipped" ? &skipped
                                                                               : nullptr;
            if (slot && slot->has_value()) return fail("duplicate field `" + key + "`");
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object");
            if (s_[pos_] != ':') return fail_here("expected `:`");
            ++pos_;
            skip_ws();
            if (slot) {
                *slot = PELMORA_TRY(string_list());
            } else {
                PELMORA_TRY(value_description());
            }
        }
        if (!files) return fail("missing field `files`");
        if (!skipped) return fail("missing field `skipped`");
        skip_ws();
        if (!at_end()) return fail_here("trailing characters");
        return Manifest{std::move(*files), std::move(*skipped)};
    }

private:
    bool at_end() const { return pos_ >= s_.size(); }

    void skip_ws() {
        while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
    }

    // An error about the character at pos_ counts that character as read.
    Error fail_here(const std::string& message) const { return fail(message, 1); }

    Error fail(const std::string& message, std::size_t extra = 0) const {
        std::size_t line = 1, column = 0;
        for (std::size_t i = 0; i < pos_ + extra && i < s_.size(); ++i) {
            if (s_[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        return make_error(message + " at line " + std::to_string(line) + " column " + std::to_string(column));
    }

    Result<std::vector<std::string>> string_list() {
        if (at_end()) return fail("EOF while parsing a value");
        if (s_[pos_] != '[') {
            std::string what = PELMORA_TRY(value_description());
            return fail("invalid type: " + what + ", expected a sequence");
        }
        ++pos_;
        std::vector<std::string> out;
        bool first = true;
        while (true) {
            skip_ws();
            if (at_end()) return fail("EOF while parsing a list");
            if (s_[pos_] == ']') {
                ++pos_;
                return out;
            }
            if (!first) {
                if (s_[pos_] != ',') return fail_here("expected `,` or `]`");
                ++pos_;
                skip_ws();
                if (!at_end() && s_[pos_] == ']') return fail_here("trailing comma");
            }
            first = false;
            if (at_end()) return fail("EOF while parsing a list");
            if (s_[pos_] != '"') {
                std::string what = PELMORA_TRY(value_description());
                return fail("invalid type: " + what + ", expected a string");
            }
            out.push_back(PELMORA_TRY(string()));
        }
    }

    Result<std::uint32_t> hex4() {
        if (s_.size() - pos_ < 4) {
            pos_ = s_.size();
            return fail("EOF while parsing a string");
        }
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[pos_++];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return fail("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(d);
        }
        return v;
    }

    // A JSON string at pos_ (which holds the opening quote).
    Result<std::string> string() {
        ++pos_;
        std::string out;
        while (true) {
            if (at_end()) return fail("EOF while parsing a string");
            char c = s_[pos_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20)
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_end()) return fail("EOF while parsing a string");
            char e = s_[pos_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::uint32_t cp = PELMORA_TRY(hex4());
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (s_.substr(pos_, 2) != "\\u") return fail("unexpected end of hex escape");
                        pos_ += 2;
                        std::uint32_t low = PELMORA_TRY(hex4());
                        if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default: return fail("invalid escape");
            }
        }
    }

    // Parses any JSON value at pos_ and names it the way the errors quote it.
    Result<std::string> value_description() {
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
        char c = s_[pos_];
        if (c == '"') {
            std::string text = PELMORA_TRY(string());
            return "string " + json_dump(nlohmann::json(text));
        }
        if (c == '{' || c == '[') {
            char close = c == '{' ? '}' : ']';
            ++pos_;
            bool first = true;
            while (true) {
                skip_ws();
                if (at_end()) return fail(c == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
                if (s_[pos_] == close) {
                    ++pos_;
                    return std::string(c == '{' ? "map" : "sequence");
                }
                if (!first) {
                    if (s_[pos_] != ',') return fail(c == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
                    ++pos_;
                    skip_ws();
                }
                first = false;
                if (c == '{') {
                    if (at_end() || s_[pos_] != '"') return fail_here("key must be a string");
                    PELMORA_TRY(string());
                    skip_ws();
                    if (at_end() || s_[pos_] != ':') return fail_here("expected `:`");
                    ++pos_;
                }
                PELMORA_TRY(value_description());
            }
        }
        for (std::string_view word : {"true", "false", "null"}) {
            if (s_.substr(pos_, word.size()) == word) {
                pos_ += word.size();
                return word == "null" ? std::string("null") : "boolean `" + std::string(word) + "`";
            }
        }
        std::size_t start = pos_;
        bool is_float = false;
        while (!at_end() && (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '-' || s_[pos_] == '+' ||
                             s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) {
            if (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E') is_float = true;
            ++pos_;
        }
        if (pos_ == start) return fail_here("expected value");
        std::string number(s_.substr(start, pos_ - start));
        return (is_float ? "floating point `" : "integer `") + number + "`";
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) { return ManifestReader(text).read(); }

}  // namespace pelmora
