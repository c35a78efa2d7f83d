#include "snapshot/manifest.h"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/strict_record.h"
#include "base/utf8.h"

namespace pelmora {

namespace {

constexpr std::array<RecordField, 2> kManifestFields{{
    {"files", FieldKind::TextList, true},
    {"skipped", FieldKind::TextList, true},
}};

constexpr std::array<RecordField, 2> kListsFields{{
    {"restored", FieldKind::TextList, true},
    {"deleted", FieldKind::TextList, true},
}};

// The manifest as serialize_manifest writes it (one compact line, texts with no escape),
// read without the general reader, which costs most of a large snapshot's reading. Any
// other text gives nullopt and goes to that reader, which gives the same lists for every
// text taken here.
std::optional<Manifest> read_plain_manifest(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    std::size_t at = 0;
    auto take = [&](std::string_view part) {
        if (text.substr(at, part.size()) != part) return false;
        at += part.size();
        return true;
    };
    auto list = [&](std::vector<std::string>& out) {
        if (!take("[")) return false;
        if (take("]")) return true;
        while (take("\"")) {
            std::size_t end = at;
            while (end < text.size() && text[end] != '"' && text[end] != '\\' &&
                   static_cast<unsigned char>(text[end]) >= 0x20)
                ++end;
            if (end == text.size() || text[end] != '"') return false;
            out.emplace_back(text.substr(at, end - at));
            at = end + 1;
            if (take("]")) return true;
            if (!take(",")) return false;
        }
        return false;
    };
    Manifest manifest;
    if (!take("{\"files\":") || !list(manifest.files) || !take(",\"skipped\":") || !list(manifest.skipped) ||
        !take("}") || at != text.size())
        return std::nullopt;
    return manifest;
}

}  // namespace

std::string serialize_manifest(const Manifest& manifest) {
    // Written by hand so that the key order is fixed whatever the JSON library does.
    return std::string("{\"files\":") + json_dump(nlohmann::json(manifest.files)) +
           ",\"skipped\":" + json_dump(nlohmann::json(manifest.skipped)) + "}";
}

Result<Manifest> parse_manifest(std::string_view text) {
    if (auto plain = read_plain_manifest(text)) return std::move(*plain);
    RecordValues values = PELMORA_TRY(read_strict_record(text, {"Manifest", kManifestFields}));
    return Manifest{std::get<std::vector<std::string>>(std::move(*values[0])),
                    std::get<std::vector<std::string>>(std::move(*values[1]))};
}

Result<RestoreLists> parse_restore_lists(std::string_view text) {
    RecordValues values = PELMORA_TRY(read_strict_record(text, {"RestoreSummary", kListsFields}));
    return RestoreLists{std::get<std::vector<std::string>>(std::move(*values[0])),
                        std::get<std::vector<std::string>>(std::move(*values[1]))};
}

}  // namespace pelmora
