// manifest.json of a snapshot: {"files":[...],"skipped":[...]} as one compact line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pelmora {

struct Manifest {
    std::vector<std::string> files;    // display paths copied, in walk order
    std::vector<std::string> skipped;  // display paths left out
};

std::string serialize_manifest(const Manifest& manifest);

// Both keys required, other keys ignored, a key given twice is an error. Errors read like
// "missing field `skipped` at line 1 column 13".
Result<Manifest> parse_manifest(std::string_view text);

// The lists of a dry run as the page hands them back with the restore it confirmed:
// {"restored":[...],"deleted":[...]}.
struct RestoreLists {
    std::vector<std::string> restored;
    std::vector<std::string> deleted;
};
Result<RestoreLists> parse_restore_lists(std::string_view text);

}  // namespace pelmora
