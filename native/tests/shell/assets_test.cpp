// Serving the embedded page: lookup fallbacks, content types and the security policy.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>

#include "shell/assets.h"

namespace pelmora {
namespace {

std::string brotli(std::string_view data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    size_t size = out.size();
    BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

class AssetTable : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto [key, text] : std::initializer_list<std::pair<const char*, const char*>>{{"/about.html", "about"},
                                                                                           {"/assets/app.js", "js"},
                                                                                           {"/docs/index.html", "docs"},
                                                                                           {"/icon.png", "png"},
                                                                                           {"/index.html", "entry"}}) {
            std::string packed = brotli(text);
            assets.push_back({key, blob.size(), packed.size(), std::strlen(text)});
            blob += packed;
        }
        table = {assets, reinterpret_cast<const unsigned char*>(blob.data()), hashes};
    }
    std::string blob;
    std::vector<EmbeddedAsset> assets;
    std::vector<std::string_view> hashes{"'sha256-AAA='"};
    EmbeddedAssetTable table;
};

TEST_F(AssetTable, LookupFallsBackToHtmlThenIndexThenTheEntryPage) {
    struct Case {
        const char* path;
        const char* key;
        const char* body;
    };
    const Case cases[] = {
        {"/assets/app.js", "/assets/app.js", "js"},
        {"/about", "/about.html", "about"},
        {"/docs", "/docs/index.html", "docs"},
        {"/docs/", "/docs/index.html", "docs"},
        {"/", "/index.html", "entry"},
        {"/no/such/thing", "/index.html", "entry"},
    };
    for (const Case& c : cases) {
        auto answer = serve_asset(table, c.path);
        ASSERT_TRUE(answer) << c.path;
        EXPECT_EQ(answer->key, c.key) << c.path;
        EXPECT_EQ(answer->body, c.body) << c.path;
    }
}

// An entry whose stream does not decode to its recorded size, or does not decode at all,
// is not served: what the table says and the blob holds disagree.
TEST_F(AssetTable, StreamThatDisagreesWithItsEntryIsNotServed) {
    struct Case {
        std::ptrdiff_t size_change;
        std::size_t stream_cut;
    };
    for (Case c : {Case{-1, 0}, Case{+1, 0}, Case{0, 1}}) {
        std::vector<EmbeddedAsset> changed = assets;
        EmbeddedAsset& js = changed[1];
        js.original_size = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(js.original_size) + c.size_change);
        js.size -= c.stream_cut;
        EmbeddedAssetTable broken{changed, table.blob, hashes};
        EXPECT_FALSE(serve_asset(broken, "/assets/app.js")) << c.size_change << " " << c.stream_cut;
    }
    EXPECT_EQ(serve_asset(table, "/assets/app.js")->body, "js");
}

TEST_F(AssetTable, PolicyGoesOnHtmlAnswersOnly) {
    EXPECT_TRUE(serve_asset(table, "/index.html")->csp);
    EXPECT_FALSE(serve_asset(table, "/assets/app.js")->csp);
    EXPECT_FALSE(serve_asset(table, "/icon.png")->csp);
    EXPECT_EQ(serve_asset(table, "/assets/app.js")->content_type, "text/javascript");
    EXPECT_EQ(serve_asset(table, "/icon.png")->content_type, "image/png");
    EXPECT_EQ(content_type_for("/assets/inter.woff2"), "font/woff2");
}

TEST(ContentSecurityPolicy, DirectivesInOrderWithHashesAfterSelf) {
    std::vector<std::string_view> hashes{"'sha256-one='", "'sha256-two='"};
    EXPECT_EQ(content_security_policy(hashes),
              "default-src 'self'; script-src 'self' 'sha256-one=' 'sha256-two=' 'wasm-unsafe-eval'; "
              "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' "
              "pelmora: pelmora://localhost; "
              "worker-src 'self' blob:; form-action 'none'; base-uri 'none'");
}

// The generated table of this build holds every file of dist/ and one hash per script.
TEST(EmbeddedPage, MatchesTheBuiltPage) {
    namespace fs = std::filesystem;
    ASSERT_GE(sodium_init(), 0);
    fs::path dist = PELMORA_DIST_DIR;  // the page this build embedded
    if (!fs::exists(dist / "index.html")) GTEST_SKIP() << "the page is not built";
    EmbeddedAssetTable table = embedded_assets();
    std::set<std::string> expected_hashes, hashes(table.script_hashes.begin(), table.script_hashes.end());
    size_t files = 0;
    for (const auto& item : fs::recursive_directory_iterator(dist)) {
        if (!item.is_regular_file()) continue;
        std::string key = "/" + fs::relative(item.path(), dist).generic_string();
        if (key.find("/.") != std::string::npos) continue;  // dot files are not part of the page
        ++files;
        std::ifstream in(item.path(), std::ios::binary);
        std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        auto answer = serve_asset(table, key);
        ASSERT_TRUE(answer) << key;
        EXPECT_EQ(answer->key, key);
        EXPECT_EQ(answer->body, data) << key;
        if (key.ends_with(".js") || key.ends_with(".mjs")) {
            unsigned char digest[32];
            crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
            char b64[64];
            sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
            expected_hashes.insert("'sha256-" + std::string(b64) + "'");
        }
    }
    EXPECT_EQ(table.assets.size(), files);
    EXPECT_EQ(hashes, expected_hashes);
    for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u);
}

// A headless run loads headless.html: the window's document, entry script and all, without
// the first screen's styles, fonts and scripts, naming the runner's chunks instead. Were it
// missing, the entry page would be served in its place and the run would read the whole first
// screen again.
TEST(EmbeddedPage, HeadlessPageIsTheDocumentWithoutTheScreens) {
    if (!std::filesystem::exists(std::filesystem::path(PELMORA_DIST_DIR) / "index.html"))
        GTEST_SKIP() << "the page is not built";
    EmbeddedAssetTable table = embedded_assets();
    auto window = serve_asset(table, "/index.html");
    auto headless = serve_asset(table, "/headless.html");
    ASSERT_TRUE(window && headless);
    ASSERT_EQ(headless->key, "/headless.html");
    EXPECT_TRUE(headless->csp);
    auto entry_line = [](std::string_view html) {
        auto at = html.find("<script type=\"module\"");
        return at == std::string_view::npos ? std::string_view() : html.substr(at, html.find('\n', at) - at);
    };
    ASSERT_FALSE(entry_line(window->body).empty());
    EXPECT_EQ(entry_line(headless->body), entry_line(window->body));
    EXPECT_NE(window->body.find("rel=\"stylesheet\""), std::string::npos);
    EXPECT_EQ(headless->body.find("rel=\"stylesheet\""), std::string::npos);
    EXPECT_EQ(headless->body.find("as=\"font\""), std::string::npos);
    EXPECT_LT(headless->body.size(), window->body.size());
    // It names the runner's chunks instead, read while the task is asked for, and none of the screens'.
    EXPECT_NE(headless->body.find("rel=\"modulepreload\" crossorigin href=\"/assets/runner-"), std::string::npos);
    EXPECT_EQ(headless->body.find("/assets/mount-"), std::string::npos);
}

}  // namespace
}  // namespace pelmora
