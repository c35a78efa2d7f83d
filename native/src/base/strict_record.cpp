// The strict record reader: nlohmann's SAX parser underneath, the record's own rules and
// messages on top. nlohmann's syntax errors are mapped onto those messages in syntax_error,
// which reads nlohmann's own error texts (as of 3.11): the job and manifest tests pin every one.
#include "base/strict_record.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include <nlohmann/json.hpp>

namespace pelmora {

namespace {

using nlohmann::json;

// Nesting allowed inside a value; deeper input is refused where it starts.
constexpr int kMaxDepth = 128;

// Walks the text for the parser and counts the bytes it has taken, so that each event knows
// where its token ended (a number's count includes the one byte read past it).
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at;
    std::size_t* taken;

    reference operator*() const { return *at; }
    CountingIterator& operator++() {
        ++at;
        ++*taken;
        return *this;
    }
    bool operator==(const CountingIterator& other) const { return at == other.at; }
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A string for a message: quoted, with quotes, backslashes and control characters escaped.
std::string as_quoted(std::string_view text) {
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

// The kind of token the last event ended: a key, an opening bracket, or a value (also a closing one).
enum class Last { Key, Open, Value };

std::string choices_text(std::span<const std::string_view> choices) {
    std::string out = choices.size() > 2 ? "one of " : "";
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (i > 0) out += choices.size() == 2 ? " or " : ", ";
        out += "`" + std::string(choices[i]) + "`";
    }
    return out;
}

// What a member's value must be, as the type errors name it.
std::string want_name(const RecordField& field) {
    switch (field.kind) {
        case FieldKind::Text: return "a string";
        case FieldKind::Bool: return "a boolean";
        case FieldKind::U32: return "u32";
        case FieldKind::Choice: return choices_text(field.choices);
        case FieldKind::TextList: return "a sequence";
    }
    return "";
}

class RecordSax {
public:
    RecordSax(std::string_view text, const RecordShape& shape)
        : s_(text), shape_(shape), values_(shape.fields.size()), seen_(shape.fields.size(), false) {}

    Result<RecordValues> read() {
        // nlohmann steps over a byte order mark; the record has none.
        if (s_.starts_with("\xEF\xBB\xBF")) return fail_error("expected value", 1);
        CountingIterator first{s_.data(), &taken_}, last{s_.data() + s_.size(), &taken_};
        json::sax_parse(first, last, this);
        if (error_) return std::move(*error_);
        // nlohmann ends at a NUL byte as at the end of the text.
        if (std::size_t rest = skip_ws(end_); rest < s_.size()) return fail_error("trailing characters", rest + 1);
        return std::move(values_);
    }

    // Events. Depth 1 is the record's object; a member's value starts at depth 2, and the
    // texts of a list member are at depth 2 inside it.
    bool null() { return nest_ok() && mark(Last::Value, taken_) && scalar("null"); }
    bool boolean(bool value) {
        if (!nest_ok()) return false;
        mark(Last::Value, taken_);
        if (member_kind() == FieldKind::Bool) return set(value);
        return scalar(value ? "boolean `true`" : "boolean `false`");
    }
    bool number_integer(json::number_integer_t) { return number(); }
    bool number_unsigned(json::number_unsigned_t) { return number(); }
    bool number_float(json::number_float_t, const std::string&) { return number(); }
    bool string(std::string& value) {
        if (!nest_ok()) return false;
        mark(Last::Value, taken_);
        if (in_list_ && depth_ == 2) {
            std::get<std::vector<std::string>>(*values_[*member_]).push_back(std::move(value));
            return true;
        }
        if (member_kind() == FieldKind::Text) return set(std::move(value));
        if (member_kind() == FieldKind::Choice) {
            const RecordField& field = shape_.fields[*member_];
            if (std::find(field.choices.begin(), field.choices.end(), value) != field.choices.end()) {
                return set(std::move(value));
            }
            return fail("unknown variant `" + value + "`, expected " + choices_text(field.choices));
        }
        return scalar("string " + as_quoted(value));
    }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return nest_ok() && mark(Last::Open, taken_) && open("map"); }
    bool end_object() { return mark(Last::Value, taken_) && close(); }
    bool start_array(std::size_t) { return nest_ok() && mark(Last::Open, taken_) && open("sequence"); }
    bool end_array() { return mark(Last::Value, taken_) && close(); }

    bool key(std::string& name) {
        mark(Last::Key, taken_);
        if (depth_ != 1) return true;
        member_.reset();
        for (std::size_t i = 0; i < shape_.fields.size(); ++i) {
            if (shape_.fields[i].name == name) member_ = i;
        }
        if (!member_) return true;
        if (seen_[*member_]) return fail("duplicate field `" + name + "`");
        seen_[*member_] = true;
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        if (!error_) error_ = syntax_error(position, ex.what());
        return false;
    }

private:
    // The kind of the member whose value is being read at depth 1, if it is a known one.
    std::optional<FieldKind> member_kind() const {
        if (depth_ != 1 || !member_) return std::nullopt;
        return shape_.fields[*member_].kind;
    }

    // What the value being read here must be; empty where any value is skipped.
    std::string wanted() const {
        if (depth_ == 1 && member_) return want_name(shape_.fields[*member_]);
        if (depth_ == 2 && in_list_) return "a string";
        return "";
    }

    // A value nested deeper than kMaxDepth inside the record's members (or the value in its
    // place) is refused where it starts.
    bool nest_ok() {
        if (depth_ - (record_ ? 1 : 0) <= kMaxDepth) return true;
        std::size_t start = skip_ws(last_end_);
        if (last_ != Last::Open && start < s_.size() && (s_[start] == ':' || s_[start] == ',')) {
            start = skip_ws(start + 1);
        }
        return fail_at("recursion limit exceeded", start);
    }

    // A scalar where the record (at the top), a member or a list wanted something else, or one to skip.
    bool scalar(const std::string& what, std::optional<std::size_t> end = std::nullopt) {
        std::size_t at = end.value_or(taken_);
        if (depth_ == 0) return fail_at("invalid type: " + what + ", expected struct " + std::string(shape_.name), at);
        if (std::string want = wanted(); !want.empty())
            return fail_at("invalid type: " + what + ", expected " + want, at);
        return true;
    }

    // Numbers are judged by their text, as written: "-0" is zero, 1e3 is not an integer, and
    // integers past 64 bits (which nlohmann reads as floating point) are still integers.
    bool number() {
        if (!nest_ok()) return false;
        auto [start, end] = number_at(taken_);
        std::string_view text = s_.substr(start, end - start);
        mark(Last::Value, end);
        // "01": the parser fails on the "1" next, which the mapping reports as the bad number.
        if ((text == "0" || text == "-0") && end < s_.size() && is_digit(s_[end])) return true;
        bool integral = text.find_first_of(".eE") == std::string_view::npos;
        std::string what = (integral ? "integer `" : "floating point `") + std::string(text) + "`";
        if (member_kind() == FieldKind::U32) {
            if (!integral) return fail_at("invalid type: " + what + ", expected u32", end);
            bool negative = text.starts_with('-');
            std::string_view digits = negative ? text.substr(1) : text;
            std::uint32_t value = 0;
            auto [last, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (ec != std::errc() || last != digits.data() + digits.size() || (negative && value != 0)) {
                return fail_at("invalid value: " + what + ", expected u32", end);
            }
            return set(value);
        }
        return scalar(what, end);
    }

    // A member's value was taken: the next key names the next member.
    bool set(FieldValue value) {
        values_[*member_] = std::move(value);
        member_.reset();
        return true;
    }

    bool open(const char* what) {
        ++depth_;
        const std::string_view kind = what;
        if (depth_ == 1 && kind == "map") {
            record_ = true;
            return true;
        }
        if (depth_ == 2 && member_ && shape_.fields[*member_].kind == FieldKind::TextList && kind == "sequence") {
            in_list_ = true;
            values_[*member_] = std::vector<std::string>{};
            return true;
        }
        // A container where a scalar (or the record) was wanted is reported when it closes.
        if (!wrong_) {
            std::string want = depth_ == 1               ? "struct " + std::string(shape_.name)
                               : depth_ == 2 && member_  ? want_name(shape_.fields[*member_])
                               : depth_ == 3 && in_list_ ? "a string"
                                                         : "";
            if (!want.empty()) wrong_ = std::string(what), wrong_want_ = want, wrong_depth_ = depth_;
        }
        return true;
    }

    bool close() {
        if (wrong_ && depth_ == wrong_depth_) return fail("invalid type: " + *wrong_ + ", expected " + wrong_want_);
        if (depth_ == 2 && in_list_) in_list_ = false;
        --depth_;
        if (depth_ == 0 && record_) {
            end_ = taken_;
            for (std::size_t i = 0; i < shape_.fields.size(); ++i) {
                if (shape_.fields[i].required && !seen_[i]) {
                    return fail("missing field `" + std::string(shape_.fields[i].name) + "`");
                }
            }
        }
        if (depth_ == 1) member_.reset();
        return true;
    }

    // nlohmann's syntax errors in the record's words, at the position the record reports. The
    // parser reads a whole token before judging it; the record judges a token by its first
    // byte where only one kind of token may come, and reads into it only where a value or key is.
    Error syntax_error(std::size_t position, std::string_view what) const {
        const std::size_t size = s_.size();
        auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
        if (record_ && depth_ == 0) return fail_error("trailing characters", skip_ws(end_) + 1);

        // Where the bad token starts: after the last event's token and the separator taken since.
        const bool value_wanted = has("while parsing value");
        const bool key_wanted = has("while parsing object key");
        std::size_t start = skip_ws(last_end_);
        char separator = last_ == Last::Key ? ':' : ',';
        bool took_separator = last_ == Last::Key ? value_wanted : last_ == Last::Value && (value_wanted || key_wanted);
        if (took_separator && start < size && s_[start] == separator) start = skip_ws(start + 1);
        if (start >= size) {
            if (value_wanted) return fail_error("EOF while parsing a value", size);
            return fail_error(has("while parsing array") ? "EOF while parsing a list" : "EOF while parsing an object",
                              size);
        }
        const char first = s_[start];
        if (has("number overflow")) {  // a number past a double's range, e.g. 1e999
            auto [number_start, number_end] = number_at(position);
            std::string text(s_.substr(number_start, number_end - number_start));
            if (std::string want = wanted(); !want.empty()) {
                return fail_error("invalid type: floating point `" + text + "`, expected " + want, position);
            }
            return fail_error("number out of range", position);
        }
        if (start > 0 && s_[start - 1] == '0' && is_digit(first)) return fail_error("invalid number", start + 1);
        if (has("while parsing object separator")) return fail_error("expected `:`", start + 1);
        if (has("while parsing array")) return fail_error("expected `,` or `]`", start + 1);
        if (!value_wanted && !key_wanted) return fail_error("expected `,` or `}`", start + 1);
        if (key_wanted && first != '"') {
            return fail_error(first == '}' ? "trailing comma" : "key must be a string", start + 1);
        }

        // A value (or key) whose own bytes are wrong.
        const bool at_eof = position > size;  // nlohmann counts the read that found the end
        if (first == '"') return string_error(position, what);
        if (first == '-' || is_digit(first)) {
            return at_eof ? fail_error("EOF while parsing a value", size) : fail_error("invalid number", position);
        }
        if (has("invalid literal") && (first == 't' || first == 'f' || first == 'n')) {
            return at_eof ? fail_error("EOF while parsing a value", size) : fail_error("expected ident", position);
        }
        std::size_t before = start;
        while (before > 0 && is_ws(s_[before - 1])) --before;
        if (first == ']' && before > 0 && s_[before - 1] == ',') return fail_error("trailing comma", start + 1);
        return fail_error("expected value", start + 1);
    }

    Error string_error(std::size_t position, std::string_view what) const {
        const std::size_t size = s_.size();
        const bool at_eof = position > size;
        auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
        if (has("control character")) {
            return fail_error("control character (\\u0000-\\u001F) found while parsing a string", position);
        }
        if (has("ill-formed UTF-8 byte")) return fail_error("invalid unicode code point", utf8_lead(position - 1) + 1);
        if (has("must be followed by U+DC00..U+DFFF")) {
            if (position >= 6 && s_.substr(position - 6, 2) == "\\u") {
                return fail_error("lone leading surrogate in hex escape", position);
            }
            std::size_t after_high = position >= 2 && s_[position - 2] == '\\' ? position - 2 : position - 1;
            if (after_high + 2 > size) return fail_error("EOF while parsing a string", after_high);
            return fail_error("unexpected end of hex escape", after_high);
        }
        if (at_eof) return fail_error("EOF while parsing a string", size);
        if (has("must follow U+D800..U+DBFF")) return fail_error("lone trailing surrogate in hex escape", position);
        return fail_error("invalid escape", position);  // a bad letter or hex digit after the backslash
    }

    // The number token that ends at or just before byte `taken` (the parser reads one byte past
    // a number): back to its first byte, then forward by the number grammar.
    std::pair<std::size_t, std::size_t> number_at(std::size_t taken) const {
        auto in_number = [&](std::size_t i) {
            return std::string_view("0123456789+-.eE").find(s_[i]) != std::string_view::npos;
        };
        std::size_t start = std::min(taken, s_.size());
        if (start > 0 && !in_number(start - 1)) --start;
        while (start > 0 && in_number(start - 1)) --start;
        std::size_t i = start;
        auto digits = [&] {
            while (i < s_.size() && is_digit(s_[i])) ++i;
        };
        if (i < s_.size() && s_[i] == '-') ++i;
        if (i < s_.size() && s_[i] == '0') ++i;
        else digits();
        if (i + 1 < s_.size() && s_[i] == '.' && is_digit(s_[i + 1])) ++i, digits();
        if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
            std::size_t sign = i + 1 < s_.size() && (s_[i + 1] == '+' || s_[i + 1] == '-') ? 1 : 0;
            if (i + 1 + sign < s_.size() && is_digit(s_[i + 1 + sign])) i += 1 + sign, digits();
        }
        return {start, i};
    }

    std::size_t skip_ws(std::size_t i) const {
        while (i < s_.size() && is_ws(s_[i])) ++i;
        return i;
    }

    // Where the last event's token ended, and what it was.
    bool mark(Last last, std::size_t end) {
        last_ = last;
        last_end_ = end;
        return true;
    }

    // The first byte of the UTF-8 sequence that byte `bad` broke.
    std::size_t utf8_lead(std::size_t bad) const {
        for (std::size_t back = 1; back <= 3 && back <= bad; ++back) {
            auto c = static_cast<unsigned char>(s_[bad - back]);
            if (c >= 0x80 && c < 0xC0) continue;
            std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            return back < length ? bad - back : bad;
        }
        return bad;
    }

    bool fail(std::string message) { return fail_at(std::move(message), taken_); }
    bool fail_at(std::string message, std::size_t offset) {
        if (!error_) error_ = fail_error(std::move(message), offset);
        return false;
    }

    // Line and column of the byte offset: line 1 column 0 before anything was read.
    Error fail_error(std::string message, std::size_t offset) const {
        std::size_t line = 1, line_start = 0;
        for (std::size_t i = 0; i < offset && i < s_.size(); ++i) {
            if (s_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        return make_error(message + " at line " + std::to_string(line) + " column " +
                          std::to_string(offset - line_start));
    }

    std::string_view s_;
    const RecordShape& shape_;
    std::size_t taken_ = 0;
    std::size_t end_ = 0;  // just after the record's closing brace
    int depth_ = 0;
    bool record_ = false;
    RecordValues values_;
    std::vector<bool> seen_;
    std::optional<std::size_t> member_;  // the known member whose value comes next
    bool in_list_ = false;               // inside that member's list of texts
    std::optional<std::string> wrong_;   // a container where a scalar was wanted
    std::string wrong_want_;
    int wrong_depth_ = 0;
    std::optional<Error> error_;
    Last last_ = Last::Open;
    std::size_t last_end_ = 0;
};

}  // namespace

Result<RecordValues> read_strict_record(std::string_view text, const RecordShape& shape) {
    return RecordSax(text, shape).read();
}

}  // namespace pelmora
