// Go Live's pure path, encoding, ordering and listing operations.
#include <unistd.h>

#include <gtest/gtest.h>

#include "live/live_http.h"
#include "live/live_paths.h"
#include "live_test_support.h"
#include "support/swap_race.h"

namespace pelmora {
namespace {

using testing::body_of;
using testing::FolderSwapper;
using testing::get;
using testing::header_of;
using testing::make_temp_dir;
using testing::ServedFolder;
using testing::status_line;
using testing::write_file;

// Targets as they come on the request line, and the path each gives (or none).
TEST(LivePathDecode, DecodesOrRefusesTargets) {
    // A case whose path is nullopt is a target that decode_request_path must refuse.
    struct Case {
        std::string_view target;
        std::optional<std::string> path;
    };
    // These cases show the rules. Query and fragment are cut off before decoding, so "/x?%zz" is
    // accepted. '+' stays literal. Leading slashes collapse. "." and ".." segments survive. Any
    // hidden segment is refused, even one spelled with %2E or placed behind an encoded backslash.
    // A malformed or truncated escape, NUL, or a byte that is not valid UTF-8 is refused. "%+5" is
    // read while "%-5" is not.
    const Case cases[] = {
        {"/", ""},
        {"/a%20b/c.txt?v=2#top", "a b/c.txt"},
        {"/x?%zz", "x"},
        {"/a+b", "a+b"},
        {"/%7e", "~"},
        {"/%7E", "~"},
        {"/%+5x", "\x05x"},
        {"/%C3%A9", "é"},
        {"/a%2Fb", "a/b"},
        {"/a%3Fb", "a?b"},
        {"////x", "x"},
        {"/\\x", "\\x"},
        {"/a/./b", "a/./b"},
        {"/a/../b", "a/../b"},
        {"/%2e%2e/%2e%2e/etc/passwd", "../../etc/passwd"},  // left to the sandbox
        {"/%2Egit/config", std::nullopt},
        {"/%-5", std::nullopt},
        {"/abc%", std::nullopt},
        {"/abc%4", std::nullopt},
        {"/a%4?x", std::nullopt},
        {"/%zz", std::nullopt},
        {"/%G0", std::nullopt},
        {"/%FF", std::nullopt},
        {"/a%00b", std::nullopt},
        {"/%5C.git", std::nullopt},
        {"/.env", std::nullopt},
        {"/a/.git/config", std::nullopt},
        {"/a\\.b", std::nullopt},
        {"/...", std::nullopt},
    };
    // Streaming the target names the failing case in the test output.
    for (const Case& c : cases) EXPECT_EQ(decode_request_path(c.target), c.path) << c.target;
}

// Hidden means a piece that starts with a dot but is neither "." nor "..". "a\\.b" counts as
// hidden, so a backslash splits pieces here too. Empty input and empty pieces are not hidden.
TEST(LiveHiddenSegment, DotPiecesOtherThanDotAndDotDot) {
    for (std::string_view hidden : {".git", ".env", "a/.x", "...", "a\\.b"})
        EXPECT_TRUE(has_hidden_segment(hidden)) << hidden;
    for (std::string_view shown : {"a.b", "x.", ".", "..", "a/./b", "a//b", ""})
        EXPECT_FALSE(has_hidden_segment(shown)) << shown;
}

TEST(LiveEncoders, EscapeEncodeJoinAndRedirect) {
    // All five special characters are escaped, and an existing "&amp;" is escaped again because no
    // entity is recognised.
    EXPECT_EQ(html_escape("a&b<c>\"d\"'e'&amp;"), "a&amp;b&lt;c&gt;&quot;d&quot;&#39;e&#39;&amp;amp;");
    // Letters, digits and "~-._" stay as they are. Every other byte becomes an upper-case %XX, so
    // the two UTF-8 bytes of "é" give two escapes and '/' is encoded too.
    EXPECT_EQ(percent_encode_segment(" é/&~-._Az9"), "%20%C3%A9%2F%26~-._Az9");
    EXPECT_EQ(percent_encode_segment(""), "");
    // join_url_path encodes each '/'-separated piece and keeps the slashes, including a trailing
    // one.
    EXPECT_EQ(join_url_path("my docs/img"), "my%20docs/img");
    EXPECT_EQ(join_url_path("my docs\\img"), "my%20docs%5Cimg");  // a backslash is part of a name
    EXPECT_EQ(join_url_path("a/"), "a/");
    // redirect_location wraps an encoded path in a leading and a trailing slash: "my%20docs"
    // becomes "/my%20docs/".
    EXPECT_EQ(redirect_location(join_url_path("my docs")), "/my%20docs/");
    EXPECT_EQ(redirect_location(join_url_path("a\\b")), "/a%5Cb/");
}

// Only the text after the last dot counts, lower-cased first. A name with no extension, a dot
// file, an unlisted extension such as "gz", or a non-UTF-8 extension all fall back to
// octet-stream. Text types carry a UTF-8 charset.
TEST(LiveContentType, ByLowerCasedExtension) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"logo.PNG", "image/png"},
        {"app.MJS", "text/javascript; charset=utf-8"},
        {"font.woff2", "font/woff2"},
        {"index.html", "text/html; charset=utf-8"},
        {"data.json", "application/json; charset=utf-8"},
        {"clip.webm", "video/webm"},
        {"README", "application/octet-stream"},
        {".profile", "application/octet-stream"},
        {"archive.tar.gz", "application/octet-stream"},
        {"data.bin", "application/octet-stream"},
        {"x.\xFF", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST(LiveListingOrder, FoldersFirstThenCaseFoldedCodePointOrder) {
    // Folders "A" and "b" come first. The files then sort by lower-cased key compared by code
    // point, so "ärger.txt" lands after "zeta.txt" because "ä" is above "z".
    std::vector<ListingEntry> entries{{false, "B.txt"},    {true, "b"},          {false, "a.txt"},
                                      {false, "Zeta.txt"}, {false, "ärger.txt"}, {true, "A"}};
    sort_listing(entries);
    std::vector<std::string> names;
    for (auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "a.txt", "B.txt", "Zeta.txt", "ärger.txt"}));

    // Names equal once lower-cased keep the order the folder read gave.
    std::vector<ListingEntry> same{{false, "readme"}, {false, "README"}, {false, "ReadMe"}};
    sort_listing(same);
    EXPECT_EQ(same[0].name, "readme");
    EXPECT_EQ(same[1].name, "README");
    EXPECT_EQ(same[2].name, "ReadMe");
}

TEST(LiveListingOrder, FullLowerCaseMapping) {
    // The key is a full Unicode lower-casing, not a byte-wise ASCII one, so multibyte letters fold
    // too.
    EXPECT_EQ(listing_sort_key("ÄÖÜ"), "äöü");
    EXPECT_EQ(listing_sort_key("ΟΔΟΣ"), "οδος");    // final sigma at the end of a word
    EXPECT_EQ(listing_sort_key("ΣΑ"), "σα");        // not final
    EXPECT_EQ(listing_sort_key("İx"), "i\u0307x");  // one character becomes two
}

// Each test gets a fresh temporary folder, which is removed afterwards.
class LiveListingPage : public ::testing::Test {
protected:
    void SetUp() override { root_ = make_temp_dir(); }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::filesystem::path root_;
};

// The exact page: frame, title, parent line, entry lines, escapes, links and hidden names.
TEST_F(LiveListingPage, RendersEntriesAsTheyMustAppear) {
    // The tree mixes a name that needs both percent-encoding and HTML escaping, a folder with a
    // space, a dot file, a link to a folder and a link whose target does not exist.
    write_file(root_ / "docs" / "R&D's #1.txt", "x");
    std::filesystem::create_directory(root_ / "docs" / "my docs");
    write_file(root_ / "docs" / ".hidden", "x");
    std::filesystem::create_directory(root_ / "target");
    std::filesystem::create_directory_symlink(root_ / "target", root_ / "docs" / "linked");
    std::filesystem::create_symlink(root_ / "missing", root_ / "docs" / "broken");

    // The second argument is the folder's URL path relative to the served root, with its trailing
    // slash; the result has ok() and message(), and dereferences to the page text.
    auto page = render_listing(root_ / "docs", "docs/");
    ASSERT_TRUE(page.ok()) << page.message();
    // The expected page shows the order: the parent link first, then folders (the link to a folder
    // counts as one and gets a trailing slash), then files, where the dangling link is listed as a
    // plain file. The dot file is absent. Each href is percent-encoded while the link text is
    // HTML-escaped.
    EXPECT_EQ(*page, html_page("/docs/",
                               "<ul><li><a href=\"../\">../</a></li>"
                               "<li><a href=\"linked/\">linked/</a></li>"
                               "<li><a href=\"my%20docs/\">my docs/</a></li>"
                               "<li><a href=\"broken\">broken</a></li>"
                               "<li><a href=\"R%26D%27s%20%231.txt\">R&amp;D&#39;s #1.txt</a></li></ul>"));

    // At the served root the title is "/" and no parent link is offered.
    auto top = render_listing(root_, "");
    ASSERT_TRUE(top.ok());
    EXPECT_NE(top->find("<title>/</title>"), std::string::npos);
    EXPECT_EQ(top->find("../"), std::string::npos);

    // A folder that does not exist yields a failed result rather than an empty page.
    EXPECT_FALSE(render_listing(root_ / "nothing", "nothing/").ok());
}

TEST_F(LiveListingPage, NameThatIsNotUtf8ShowsReplacementCharacter) {
    // The name holds a byte that is not valid UTF-8. The listing shows U+FFFD in its place,
    // percent-encoded in the href and raw in the text.
    write_file(root_ / "bad\xFFname.txt", "x");
    auto page = render_listing(root_, "");
    ASSERT_TRUE(page.ok());
    EXPECT_NE(page->find("<a href=\"bad%EF%BF%BDname.txt\">bad\xEF\xBF\xBDname.txt</a>"), std::string::npos);
}

// The names contain backslashes, and the folder "d" is the target of the swap test.
class LiveServedNames : public ServedFolder {
protected:
    void populate(const std::filesystem::path& root) override {
        write_file(root / "a\\b.txt", "backslash");
        write_file(root / "x\\y" / "index.html", "xy");
        write_file(root / "d" / "f.txt", "harmless");
        write_file(root / "d" / "sub" / "g.txt", "harmless");
    }
};

// A backslash is an ordinary character of a name: what the listing links to is served.
TEST_F(LiveServedNames, BackslashNamesServedAsListed) {
    std::string top = body_of(get(port_, "/"));
    EXPECT_NE(top.find("<a href=\"a%5Cb.txt\">a\\b.txt</a>"), std::string::npos) << top;
    EXPECT_NE(top.find("<a href=\"x%5Cy/\">x\\y/</a>"), std::string::npos) << top;
    // The encoded backslash and the raw one on the request line both reach the same file.
    for (std::string_view target : {"/a%5Cb.txt", "/a\\b.txt"}) {
        std::string answer = get(port_, target);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << target;
        EXPECT_EQ(body_of(answer), "backslash") << target;
    }
    // A folder requested without its trailing slash redirects, and the %5C stays encoded in the
    // Location.
    EXPECT_EQ(header_of(get(port_, "/x%5Cy"), "Location"), "/x%5Cy/");
    EXPECT_EQ(body_of(get(port_, "/x%5Cy/")), "xy");
    // The backslash is never turned into a separator on disk, so "a/b.txt" does not exist.
    EXPECT_EQ(status_line(get(port_, "/a/b.txt")), "HTTP/1.1 404 Not Found");
}

// A served folder that keeps trading places with a link to another folder of the test's
// tree: no answer ever holds a file or a listing from there.
TEST_F(LiveServedNames, SwappedFolderNeverServesOutside) {
    // The outside folder reuses the names found under "d", so a swapped-in folder would answer
    // those same requests with "SECRET".
    std::filesystem::path outside = make_temp_dir();
    write_file(outside / "f.txt", "SECRET");
    write_file(outside / "sub" / "g.txt", "SECRET");
    write_file(outside / "only-outside.txt", "SECRET");
    int escapes = 0;
    {
        // The swapper lives only within this block, so swapping stops before the outside folder is
        // removed.
        FolderSwapper swapper(root_ / "d", outside);
        for (int i = 0; i < 150; ++i) {
            // 150 rounds of 3 targets give the 450 answers named in the final message.
            for (std::string_view target : {"/d/f.txt", "/d/sub/g.txt", "/d/"}) {
                std::string answer = get(port_, target);
                // "only-outside" catches a listing of the outside folder, which holds no secret
                // file content.
                if (answer.find("SECRET") != std::string::npos || answer.find("only-outside") != std::string::npos) {
                    ++escapes;
                }
            }
        }
        // Without at least one swap the test would prove nothing.
        EXPECT_GT(swapper.swaps(), 0u);
    }
    std::filesystem::remove_all(outside);
    EXPECT_EQ(escapes, 0) << "answers from outside the served folder, of 450";
}

// The title fills both the title tag and the heading, while the body is inserted as given,
// unescaped.
TEST(LiveHtmlPage, FixedFrame) {
    EXPECT_EQ(html_page("T", "x<b>"),
              "<!doctype html><html lang=\"it\"><head><meta charset=\"utf-8\"><title>T</title><style>body{font-family:"
              "system-ui,sans-serif;margin:2rem;line-height:1.6}a{text-decoration:none}</style></head><body><h1>T</h1>"
              "x<b></body></html>");
}

}  // namespace
}  // namespace pelmora
