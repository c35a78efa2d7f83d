// The release-signing public key that installers and the update manifest are checked with.
#pragma once

#include <string_view>

namespace pelmora {

// 44 characters of standard Base64 and a line end: the 32-byte Ed25519 public key.
inline constexpr std::string_view kUpdateKey = "Qiyk1GjTi4yung4BcDxDFLqLiSL0s/jYoXOAZAmekC0=\n";

bool update_key_configured();

}  // namespace pelmora
