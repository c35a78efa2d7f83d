#include "snapshot/manifest.h"

#include <array>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/strict_record.h"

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

}  // namespace

std::string serialize_manifest(const Manifest& manifest) {
    // Written by hand so that the key order is fixed whatever the JSON library does.
    return std::string("{\"files\":") + json_dump(nlohmann::json(manifest.files)) +
           ",\"skipped\":" + json_dump(nlohmann::json(manifest.skipped)) + "}";
}

Result<Manifest> parse_manifest(std::string_view text) {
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
