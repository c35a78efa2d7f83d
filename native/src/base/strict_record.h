// A record stored as one JSON object, read strictly with nlohmann's SAX parser: each known key
// at most once and with its type, required keys present, unknown keys skipped whatever their
// value, nothing after the object. Messages are the records' own ("duplicate field `prompt`",
// "missing field `files`", "invalid type: integer `5`, expected a sequence", ...) and end with
// " at line L column C", the position where reading stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace pelmora {

enum class FieldKind {
    Text,
    Bool,
    U32,
    Choice,    // one of `choices`, read as that text
    TextList,  // a list of texts
};

struct RecordField {
    std::string_view name;
    FieldKind kind;
    bool required = false;
    std::span<const std::string_view> choices = {};
};

struct RecordShape {
    std::string_view name;                // as errors name the record: "Job" gives "expected struct Job"
    std::span<const RecordField> fields;  // required ones are checked in this order
};

using FieldValue = std::variant<std::string, bool, std::uint32_t, std::vector<std::string>>;

// One entry per field of the shape, in its order; empty where the key was absent.
using RecordValues = std::vector<std::optional<FieldValue>>;

Result<RecordValues> read_strict_record(std::string_view text, const RecordShape& shape);

}  // namespace pelmora
