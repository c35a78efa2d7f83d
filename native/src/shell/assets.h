// The page's files, embedded in the program as Brotli streams, and how a request path of
// the app's origin is answered from them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelmora {

struct EmbeddedAsset {
    std::string_view key;  // "/index.html", "/assets/index-abc.js", ...
    std::size_t offset;
    std::size_t size;           // of the Brotli stream in the blob
    std::size_t original_size;  // of the file it decodes to
};

struct EmbeddedAssetTable {
    std::span<const EmbeddedAsset> assets;  // sorted by key
    const unsigned char* blob;
    std::span<const std::string_view> script_hashes;  // "'sha256-...'" per script file
    // The blob's length when it is read-only data of the program's own file (the generated
    // tables), whose pages can be dropped once read; 0 for a blob in ordinary memory.
    std::size_t file_mapped_size = 0;
};

// The generated table of this build.
EmbeddedAssetTable embedded_assets();

struct AssetAnswer {
    std::string key;  // the key finally used
    std::string body;
    std::string content_type;
    std::optional<std::string> csp;  // HTML answers only
};

// The path itself, then with ".html", then with "/index.html", then the entry page.
const EmbeddedAsset* find_asset(const EmbeddedAssetTable& table, std::string_view path);
std::optional<AssetAnswer> serve_asset(const EmbeddedAssetTable& table, std::string_view path);

std::string content_type_for(std::string_view key);
// The page's content security policy: the script hashes after 'self' in script-src, then
// 'wasm-unsafe-eval' for the page's own WebAssembly.
std::string content_security_policy(std::span<const std::string_view> script_hashes);

}  // namespace pelmora
