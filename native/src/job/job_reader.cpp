// A strict reader for exactly one JSON form: the task record. It is hand-written so that
// its messages are the record's own ("duplicate field `prompt`", "missing field `cwd`", ...)
// and every one of them ends with the position where reading stopped.
#include <charconv>
#include <optional>

#include "base/utf8.h"
#include "job/job.h"

namespace pelmora {

namespace {

// Nesting allowed inside skipped values; deeper input is refused rather than recursed into.
constexpr int kMaxDepth = 128;

struct Number {
    std::string_view text;
    bool negative = false;
    bool integral = true;
};

class JobReader {
public:
    explicit JobReader(std::string_view text) : s_(text) {}

    Result<Job> read() {
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
        if (peek() != '{') {
            std::string what = PELMORA_TRY(describe_value(0));
            return fail("invalid type: " + what + ", expected struct Job");
        }
        ++pos_;
        Job job;
        PELMORA_TRY_VOID(read_members(job));
        if (!seen_prompt_) return fail("missing field `prompt`");
        if (!seen_cwd_) return fail("missing field `cwd`");
        skip_ws();
        if (!at_end()) {
            ++pos_;
            return fail("trailing characters");
        }
        return job;
    }

private:
    Result<void> read_members(Job& job) {
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() == '}') {
            ++pos_;
            return {};
        }
        for (;;) {
            std::string key = PELMORA_TRY(read_key());
            PELMORA_TRY_VOID(check_duplicate(key));
            PELMORA_TRY_VOID(read_colon());
            PELMORA_TRY_VOID(read_member_value(key, job));
            if (PELMORA_TRY(read_separator('}'))) return {};
        }
    }

    // An object key, from its opening quote on.
    Result<std::string> read_key() {
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() != '"') {
            ++pos_;
            return fail("key must be a string");
        }
        ++pos_;
        return read_string_body();
    }

    // The `:` after a key, with the space around it.
    Result<void> read_colon() {
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() != ':') {
            ++pos_;
            return fail("expected `:`");
        }
        ++pos_;
        skip_ws();
        return {};
    }

    // What follows a member or element: true at `close`, false after a `,` that more must follow.
    Result<bool> read_separator(char close) {
        bool object = close == '}';
        skip_ws();
        if (at_end()) return fail(object ? "EOF while parsing an object" : "EOF while parsing a list");
        char c = s_[pos_++];
        if (c == close) return true;
        if (c != ',') return fail(object ? "expected `,` or `}`" : "expected `,` or `]`");
        skip_ws();
        if (!at_end() && peek() == close) {
            ++pos_;
            return fail("trailing comma");
        }
        return false;
    }

    Result<void> check_duplicate(const std::string& key) {
        bool* seen = nullptr;
        if (key == "kind") seen = &seen_kind_;
        else if (key == "prompt") seen = &seen_prompt_;
        else if (key == "cwd") seen = &seen_cwd_;
        else if (key == "yes") seen = &seen_yes_;
        else if (key == "maxTurns") seen = &seen_max_turns_;
        else if (key == "ask") seen = &seen_ask_;
        else if (key == "timeout") seen = &seen_timeout_;
        if (!seen) return {};
        if (*seen) return fail("duplicate field `" + key + "`");
        *seen = true;
        return {};
    }

    Result<void> read_member_value(const std::string& key, Job& job) {
        if (key == "kind") job.kind = PELMORA_TRY(read_kind());
        else if (key == "prompt") job.prompt = PELMORA_TRY(read_text());
        else if (key == "cwd") job.cwd = PELMORA_TRY(read_text());
        else if (key == "yes") job.yes = PELMORA_TRY(read_bool());
        else if (key == "maxTurns") job.maxTurns = PELMORA_TRY(read_u32());
        else if (key == "ask") job.ask = PELMORA_TRY(read_bool());
        else if (key == "timeout") job.timeout = PELMORA_TRY(read_u32());
        else PELMORA_TRY_VOID(describe_value(0));  // unknown key: its value is skipped
        return {};
    }

    Result<JobKind> read_kind() {
        if (at_end()) return fail("EOF while parsing a value");
        if (peek() != '"') return type_error("`run` or `telegram`");
        ++pos_;
        std::string name = PELMORA_TRY(read_string_body());
        if (name == "run") return JobKind::Run;
        if (name == "telegram") return JobKind::Telegram;
        return fail("unknown variant `" + name + "`, expected `run` or `telegram`");
    }

    Result<std::string> read_text() {
        if (at_end()) return fail("EOF while parsing a value");
        if (peek() != '"') return type_error("a string");
        ++pos_;
        return read_string_body();
    }

    Result<bool> read_bool() {
        if (at_end()) return fail("EOF while parsing a value");
        if (s_.substr(pos_, 4) == "true") {
            pos_ += 4;
            return true;
        }
        if (s_.substr(pos_, 5) == "false") {
            pos_ += 5;
            return false;
        }
        return type_error("a boolean");
    }

    Result<std::uint32_t> read_u32() {
        if (at_end()) return fail("EOF while parsing a value");
        char c = peek();
        if (c != '-' && (c < '0' || c > '9')) return type_error("u32");
        Number n = PELMORA_TRY(read_number());
        if (!n.integral) return fail("invalid type: floating point `" + std::string(n.text) + "`, expected u32");
        std::string_view digits = n.negative ? n.text.substr(1) : n.text;
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || end != digits.data() + digits.size() || (n.negative && value != 0)) {
            return fail("invalid value: integer `" + std::string(n.text) + "`, expected u32");
        }
        return value;
    }

    // Reads the value that has the wrong type (or reports its syntax error) and names it.
    Error type_error(const char* expected) {
        auto what = describe_value(0);
        if (!what) return what.take_error();
        return fail("invalid type: " + *what + ", expected " + expected);
    }

    // Reads any value and says what it was, for type errors and for the values of unknown keys.
    Result<std::string> describe_value(int depth) {
        if (depth > kMaxDepth) return fail("recursion limit exceeded");
        if (at_end()) return fail("EOF while parsing a value");
        char c = peek();
        switch (c) {
            case '"': {
                ++pos_;
                std::string text = PELMORA_TRY(read_string_body());
                return "string " + quoted(text);
            }
            case '{': {
                ++pos_;
                PELMORA_TRY_VOID(skip_container('}', depth));
                return std::string("map");
            }
            case '[': {
                ++pos_;
                PELMORA_TRY_VOID(skip_container(']', depth));
                return std::string("sequence");
            }
            case 'n': PELMORA_TRY_VOID(expect_literal("null")); return std::string("null");
            case 't': PELMORA_TRY_VOID(expect_literal("true")); return std::string("boolean `true`");
            case 'f': PELMORA_TRY_VOID(expect_literal("false")); return std::string("boolean `false`");
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    Number n = PELMORA_TRY(read_number());
                    return (n.integral ? "integer `" : "floating point `") + std::string(n.text) + "`";
                }
                ++pos_;
                return fail("expected value");
        }
    }

    // The rest of an array or object whose opening bracket was read.
    Result<void> skip_container(char close, int depth) {
        bool object = close == '}';
        skip_ws();
        if (!at_end() && peek() == close) {
            ++pos_;
            return {};
        }
        for (;;) {
            skip_ws();
            if (object) {
                PELMORA_TRY_VOID(read_key());
                PELMORA_TRY_VOID(read_colon());
            }
            PELMORA_TRY_VOID(describe_value(depth + 1));
            if (PELMORA_TRY(read_separator(close))) return {};
        }
    }

    Result<void> expect_literal(std::string_view word) {
        for (char expected : word) {
            if (at_end()) return fail("EOF while parsing a value");
            if (s_[pos_++] != expected) return fail("expected ident");
        }
        return {};
    }

    Result<Number> read_number() {
        std::size_t start = pos_;
        Number n;
        if (peek() == '-') {
            n.negative = true;
            ++pos_;
        }
        if (at_end()) return fail("EOF while parsing a value");
        if (peek() == '0') {
            ++pos_;
            if (!at_end() && is_digit(peek())) {
                ++pos_;
                return fail("invalid number");
            }
        } else if (is_digit(peek())) {
            while (!at_end() && is_digit(peek())) ++pos_;
        } else {
            ++pos_;
            return fail("invalid number");
        }
        if (!at_end() && peek() == '.') {
            n.integral = false;
            ++pos_;
            PELMORA_TRY_VOID(read_digits());
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            n.integral = false;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            PELMORA_TRY_VOID(read_digits());
        }
        n.text = s_.substr(start, pos_ - start);
        return n;
    }

    Result<void> read_digits() {
        if (at_end()) return fail("EOF while parsing a value");
        if (!is_digit(peek())) {
            ++pos_;
            return fail("invalid number");
        }
        while (!at_end() && is_digit(peek())) ++pos_;
        return {};
    }

    // A string's content after its opening quote, up to and including the closing quote.
    Result<std::string> read_string_body() {
        std::string out;
        for (;;) {
            if (at_end()) return fail("EOF while parsing a string");
            auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c == '\\') {
                ++pos_;
                PELMORA_TRY_VOID(read_escape(out));
                continue;
            }
            if (c < 0x20) {
                ++pos_;
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++pos_;
                continue;
            }
            std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            std::string_view seq = s_.substr(pos_, len);
            if (seq.size() != len || !is_valid_utf8(seq)) {
                ++pos_;
                return fail("invalid unicode code point");
            }
            out += seq;
            pos_ += len;
        }
    }

    Result<void> read_escape(std::string& out) {
        if (at_end()) return fail("EOF while parsing a string");
        char c = s_[pos_++];
        switch (c) {
            case '"': out += '"'; return {};
            case '\\': out += '\\'; return {};
            case '/': out += '/'; return {};
            case 'b': out += '\b'; return {};
            case 'f': out += '\f'; return {};
            case 'n': out += '\n'; return {};
            case 'r': out += '\r'; return {};
            case 't': out += '\t'; return {};
            case 'u': break;
            default: return fail("invalid escape");
        }
        std::uint32_t unit = PELMORA_TRY(read_hex4());
        std::uint32_t code = unit;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u") {
                if (pos_ + 2 > s_.size()) return fail("EOF while parsing a string");
                return fail("unexpected end of hex escape");
            }
            pos_ += 2;
            std::uint32_t low = PELMORA_TRY(read_hex4());
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, code);
        return {};
    }

    Result<std::uint32_t> read_hex4() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return fail("EOF while parsing a string");
            char c = s_[pos_++];
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0) return fail("invalid escape");
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        return value;
    }

    // A string for a message: quoted, with quotes, backslashes and control characters escaped.
    static std::string quoted(std::string_view text) {
        std::string out = "\"";
        for (char ch : text) {
            auto c = static_cast<unsigned char>(ch);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += ch;
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c < 0x20) {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\u{";
                if (c >= 0x10) out += kHex[c >> 4];
                out += kHex[c & 0xF];
                out += '}';
            } else {
                out += ch;
            }
        }
        return out + "\"";
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }
    void skip_ws() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
    }

    // Line and column of the last byte read: line 1 column 0 before anything was read.
    Error fail(std::string message) const {
        std::size_t line = 1, line_start = 0;
        for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
            if (s_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        std::size_t column = pos_ - line_start;
        return make_error(message + " at line " + std::to_string(line) + " column " + std::to_string(column));
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    bool seen_kind_ = false, seen_prompt_ = false, seen_cwd_ = false, seen_yes_ = false;
    bool seen_max_turns_ = false, seen_ask_ = false, seen_timeout_ = false;
};

}  // namespace

Result<Job> deserialize_job(std::string_view text) { return JobReader(text).read(); }

}  // namespace pelmora
