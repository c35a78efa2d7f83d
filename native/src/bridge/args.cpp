// Args: how every module's command adapters read their arguments.
#include "bridge/bridge.h"

#include <limits>

#include "base/json_text.h"

namespace pelmora {

namespace {

// A refusal quotes this many characters of a text at most, so that a huge value does not
// make a huge error.
constexpr std::size_t kQuotedChars = 200;

// The JSON text of a string, cut after kQuotedChars characters with "…" marking the cut.
std::string quoted_text(const std::string& text) {
    // Counts characters by the bytes that are not UTF-8 continuation bytes (10xxxxxx). The loop
    // stops at the first byte of character 201, so `cut` is a byte offset on a character boundary.
    // Example: 250 ASCII characters give cut 200.
    std::size_t chars = 0;
    std::size_t cut = 0;
    for (; cut < text.size(); ++cut) {
        bool starts_character = (static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80;
        if (starts_character && chars++ == kQuotedChars) break;
    }
    if (cut == text.size()) return json_dump(Json(text));
    std::string quoted = json_dump(Json(text.substr(0, cut)));
    // The dump ends with the closing quote, so the ellipsis lands inside the quoted string.
    quoted.insert(quoted.size() - 1, "…");
    return quoted;
}

// Describes a value for a type refusal: scalars are shown with their JSON text, and containers are
// named only by kind.
std::string type_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean `" + json_dump(v) + "`";
        case Json::value_t::string: return "string " + quoted_text(v.get_ref<const std::string&>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + json_dump(v) + "`";
        case Json::value_t::number_float: return "floating point `" + json_dump(v) + "`";
        case Json::value_t::array: return "a sequence";
        case Json::value_t::object: return "a map";
        default: return "a value";
    }
}

std::string expected(const Json& v, const char* what) { return "invalid type: " + type_name(v) + ", expected " + what; }

}  // namespace

Error Args::invalid(const char* key, std::string_view reason) const {
    return make_error("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                      "`: " + std::string(reason));
}

Result<const Json*> Args::field(const char* key, bool optional) const {
    static const Json null_value;
    const Json* object = std::get_if<Json>(&payload_);
    // A bytes payload can answer no keyed lookup, whatever the key or `optional`.
    if (!object) {
        return invalid(key, "command " + std::string(command_) + " expected a value for key " + key +
                                " but the IPC call used a bytes payload");
    }
    // A JSON payload that is not an object is treated as lacking every key.
    if (object->is_object()) {
        auto it = object->find(key);
        if (it != object->end()) return &*it;
    }
    // An absent optional key reads as JSON null, through a static value so that the pointer
    // outlives the call.
    if (optional) return &null_value;
    return invalid(key, "command " + std::string(command_) + " missing required key " + key);
}

Result<std::string> Args::text(const char* key) const {
    const Json* v = PELMORA_TRY(field(key, false));
    if (!v->is_string()) return invalid(key, expected(*v, "a string"));
    return v->get<std::string>();
}

Result<std::optional<std::string>> Args::text_or_null(const char* key) const {
    const Json* v = PELMORA_TRY(field(key, true));
    if (v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return invalid(key, expected(*v, "a string"));
    return std::optional<std::string>{v->get<std::string>()};
}

Result<bool> Args::boolean(const char* key) const {
    const Json* v = PELMORA_TRY(field(key, false));
    if (!v->is_boolean()) return invalid(key, expected(*v, "a boolean"));
    return v->get<bool>();
}

Result<std::uint64_t> Args::u64(const char* key) const {
    const Json* v = PELMORA_TRY(field(key, false));
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A non-negative signed integer is accepted. A negative one is a wrong value, not a wrong
    // type, hence its own message.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    if (v->is_number_integer()) return invalid(key, "invalid value: integer `" + json_dump(*v) + "`, expected u64");
    return invalid(key, expected(*v, "u64"));
}

Result<std::optional<std::uint64_t>> Args::u64_or_null(const char* key) const {
    const Json* v = PELMORA_TRY(field(key, true));
    if (v->is_null()) return std::optional<std::uint64_t>{};
    // The key is present and not null, so u64 finds it again and applies the same checks and
    // messages.
    return std::optional<std::uint64_t>{PELMORA_TRY(u64(key))};
}

Result<std::size_t> Args::usize(const char* key) const {
    // Goes through u64 so that negatives and non-integers get its messages; the range check can
    // only fail where size_t is narrower than 64 bits.
    auto value = u64(key);
    if (!value.ok()) return value.take_error();
    if (*value > std::numeric_limits<std::size_t>::max())
        return invalid(key, "invalid value: integer `" + std::to_string(*value) + "`, expected usize");
    return static_cast<std::size_t>(*value);
}

Result<std::int32_t> Args::i32(const char* key) const {
    const Json* v = PELMORA_TRY(field(key, false));
    if (!v->is_number_integer() && !v->is_number_unsigned()) return invalid(key, expected(*v, "i32"));
    // Unsigned and signed storage are checked apart, since a value above INT64_MAX exists only as
    // unsigned. Example: 3000000000 is stored unsigned and exceeds INT32_MAX, so it is refused.
    bool fits = v->is_number_unsigned()
                    ? v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                    : (v->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                       v->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
    if (!fits) return invalid(key, "invalid value: integer `" + json_dump(*v) + "`, expected i32");
    // Within the i32 range the value also fits int64, so reading it that way works for both
    // storages.
    return static_cast<std::int32_t>(v->get<std::int64_t>());
}

Result<std::vector<std::string>> Args::texts(const char* key) const {
    const Json* v = PELMORA_TRY(field(key, false));
    if (!v->is_array()) return invalid(key, expected(*v, "a sequence"));
    std::vector<std::string> out;
    // The first element that is not a string refuses the whole list, and the message names that
    // element's type.
    for (const Json& item : *v) {
        if (!item.is_string()) return invalid(key, expected(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<std::map<std::string, std::string>> Args::text_map(const char* key) const {
    const Json* v = PELMORA_TRY(field(key, false));
    if (!v->is_object()) return invalid(key, expected(*v, "a map"));
    std::map<std::string, std::string> out;
    for (auto it = v->begin(); it != v->end(); ++it) {
        if (!it.value().is_string()) return invalid(key, expected(it.value(), "a string"));
        // std::map orders the entries by key, whatever their order in the payload.
        out.emplace(it.key(), it.value().get<std::string>());
    }
    return out;
}

Result<const RawBody*> Args::raw_body(const char* wrong_kind) const {
    const RawBody* body = std::get_if<RawBody>(&payload_);
    // `wrong_kind` is the whole message, without the `invalid args` prefix that `invalid` adds.
    if (!body) return make_error(wrong_kind);
    return body;
}

Result<std::string> Args::header(const RawBody& body, const char* name, const char* missing) {
    auto it = body.headers.find(name);
    if (it == body.headers.end()) return make_error(missing);
    // Besides an absent header, a value with any byte outside printable ASCII other than tab also
    // gets the `missing` message.
    for (unsigned char c : it->second) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return make_error(missing);
    }
    return it->second;
}

}  // namespace pelmora
