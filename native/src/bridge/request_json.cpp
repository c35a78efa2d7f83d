/*
 * Parses request JSON through nlohmann's SAX interface, passing each event to the library's DOM
 * builder but refusing any object or array that opens past the depth limit. Parsing stops there,
 * so the too-deep value is never built.
 */
#include "bridge/request_json.h"

#include <string>

namespace pelmora {

namespace {

// nlohmann's own DOM builder behind a depth check: parsing stops at the first object or array
// that would open past the limit.
class DepthLimitedDom {
public:
    // The false turns off the DOM builder's exceptions, so a syntax error shows as a false return
    // rather than a throw.
    DepthLimitedDom(Json& out, std::size_t max_depth) : dom_(out, false), max_depth_(max_depth) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) { return dom_.number_float(value, text); }
    bool string(Json::string_t& value) { return dom_.string(value); }
    bool binary(Json::binary_t& value) { return dom_.binary(value); }
    bool key(Json::string_t& value) { return dom_.key(value); }
    bool start_object(std::size_t elements) { return open() && dom_.start_object(elements); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t elements) { return open() && dom_.start_array(elements); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
        return dom_.parse_error(position, token, e);
    }

    bool too_deep() const { return too_deep_; }

private:
    bool open() {
        // Example with limit 64: the 64th nested opening passes, the 65th sets the flag and
        // returns false, which ends the parse.
        if (++depth_ <= max_depth_) return true;
        too_deep_ = true;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
};

}  // namespace

Result<Json> parse_request_json(std::string_view text, std::size_t max_depth) {
    Json value;
    DepthLimitedDom sax(value, max_depth);
    // Strict parsing refuses anything after the value, and comments are not accepted.
    bool parsed = Json::sax_parse(text, &sax, Json::input_format_t::json, true, false);
    // Checked before `parsed`: a depth stop also makes sax_parse return false, and would otherwise
    // read as "not JSON".
    if (sax.too_deep()) return make_error("nested deeper than " + std::to_string(max_depth) + " levels");
    if (!parsed) return make_error("not JSON");
    return value;
}

}  // namespace pelmora
