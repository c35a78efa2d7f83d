// Running a downloaded update: the installer must be newer than this program and carry the
// digest and the Ed25519 signature of the release key; it is then started and the program
// ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/version.h"
#include "bridge/bridge.h"
#include "bridge/services.h"

namespace pelmora {

// "v1.2.3-beta" -> {1, 2, 3}: leading "v"/"V" dropped, cut at "-" or "+", pieces split at
// ".", an empty, non-numeric or overflowing piece counts 0.
std::vector<std::uint64_t> parse_version(std::string_view text);
bool is_newer_version(std::string_view offered, std::string_view installed);
// Only ASCII letters, digits, "-" and "." are kept.
std::string sanitize_version(std::string_view version);
std::string to_hex_lower(std::string_view bytes);
// `key_text` is the release key (Base64 of 32 bytes, surrounding white space allowed).
Result<void> verify_update(std::string_view bytes, std::string_view version, std::string_view sha256_lower,
                           std::string_view signature, std::string_view key_text);

struct UpdateRequest {
    std::string bytes;
    std::string version;
    std::string sha256;
    std::string signature;
};

// Checks, writes the installer into a fresh private folder and starts it. On success the
// caller ends the program. `key_text` and `launch` are seams for tests.
Result<std::string> install_update(const UpdateRequest& request, std::string_view key_text,
                                   std::string_view running_version, Result<void> (*launch)(const std::string& path));

Result<void> launch_installer(const std::string& path);

CommandResult update_run_command(Services& services, const Args& args);

}  // namespace pelmora
