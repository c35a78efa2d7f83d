/*
 * Answers request paths from a table of Brotli-compressed page files. find_asset binary-searches
 * the key-sorted table for the path, then tries fallbacks down to the entry page. serve_asset
 * decodes the chosen entry's slice of the blob into a string of its recorded size and picks a
 * content type from the key's extension. It attaches the content security policy to HTML answers.
 * A stream that fails to decode, or decodes to another size, gives no answer.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace pelmora {

namespace {

// lower_bound relies on `table.assets` being sorted by key; the result is the exact match or null.
const EmbeddedAsset* lookup(const EmbeddedAssetTable& table, std::string_view key) {
    auto it = std::lower_bound(table.assets.begin(), table.assets.end(), key,
                               [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
    return it != table.assets.end() && it->key == key ? &*it : nullptr;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The file is decoded in one call straight into a string of its recorded size: no ring
// buffer, no copies of growing output. A stream that does not decode to exactly that size
// does not belong to its entry and is not served.
std::optional<std::string> decompress(const unsigned char* data, std::size_t size, std::size_t original_size) {
    std::string out(original_size, '\0');
    // `decoded` goes in as the room in `out` and comes back as the bytes written, so output
    // shorter than original_size is refused too.
    std::size_t decoded = out.size();
    if (BrotliDecoderDecompress(size, data, &decoded, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != original_size)
        return std::nullopt;
    return out;
}

}  // namespace

const EmbeddedAsset* find_asset(const EmbeddedAssetTable& table, std::string_view path) {
    // A string copy so the suffixes below can be appended.
    std::string wanted(path);
    if (const EmbeddedAsset* a = lookup(table, wanted)) return a;
    const EmbeddedAsset* found = lookup(table, wanted + ".html");
    if (!found)
        found = lookup(table, (ends_with(wanted, "/") ? wanted.substr(0, wanted.size() - 1) : wanted) + "/index.html");
    // Any other path gets the entry page, so the result is null only when the table has no
    // "/index.html".
    if (!found) found = lookup(table, "/index.html");
    // With PELMORA_DEBUG set in the environment, each found answer's key is logged to stderr.
    if (found && std::getenv("PELMORA_DEBUG"))
        std::fprintf(stderr, "asset %s answered with %s\n", wanted.c_str(), std::string(found->key).c_str());
    return found;
}

std::optional<AssetAnswer> serve_asset(const EmbeddedAssetTable& table, std::string_view path) {
    const EmbeddedAsset* asset = find_asset(table, path);
    if (!asset) return std::nullopt;
    auto body = decompress(table.blob + asset->offset, asset->size, asset->original_size);
    if (!body) return std::nullopt;
    AssetAnswer answer{std::string(asset->key), std::move(*body), content_type_for(asset->key), std::nullopt};
    // Decided by the key finally used, so an unknown path answered with "/index.html" gets the
    // policy too.
    if (ends_with(asset->key, ".html")) answer.csp = content_security_policy(table.script_hashes);
    return answer;
}

std::string content_type_for(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},        {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".css", "text/css"},
        {".png", "image/png"},         {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},      {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
        {".webp", "image/webp"},       {".woff2", "font/woff2"},
        {".woff", "font/woff"},        {".ttf", "font/ttf"},
        {".otf", "font/otf"},          {".json", "application/json"},
        {".wasm", "application/wasm"}, {".map", "application/json"},
        {".txt", "text/plain"},        {".bcmap", "application/octet-stream"},
    };
    // Suffix matching is case-sensitive and the first match wins, so "LOGO.PNG" is served as
    // application/octet-stream.
    for (const auto& [ext, type] : kTypes) {
        if (ends_with(key, ext)) return std::string(type);
    }
    return "application/octet-stream";
}

std::string content_security_policy(std::span<const std::string_view> script_hashes) {
    std::string script_src = "'self'";
    for (std::string_view h : script_hashes) {
        // Empty hashes are skipped, so no stray spaces enter the directive.
        if (!h.empty()) script_src += " " + std::string(h);
    }
    // WebAssembly compiled from the page's own files (the shell parser of the approvals guard).
    script_src += " 'wasm-unsafe-eval'";
    // With one hash H, the directive reads: script-src 'self' H 'wasm-unsafe-eval'.
    return "default-src 'self'; script-src " + script_src +
           "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
           "connect-src 'self' pelmora: pelmora://localhost; worker-src 'self' blob:; form-action 'none'; "
           "base-uri 'none'";
}

}  // namespace pelmora
