// Real clients against a Go Live server: curl, Chromium, and a flood of random requests.
#include <sys/resource.h>

#include <cstdio>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "live_test_support.h"

namespace pelmora {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Runs the command through the shell and collects its standard output in 4096-byte chunks until
// EOF. It returns an empty string if popen fails. Standard error and the exit status are not
// captured.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// The page's script writes the document's content type into the page. The outside folder holds a
// marker string that no answer may ever contain.
class LivePeers : public ServedFolder {
protected:
    void populate(const std::filesystem::path& root) override {
        write_file(root / "index.html",
                   "<!doctype html><html><head><title>Prova</title><script src=\"app.js\"></script></head>"
                   "<body><p id=\"out\">attesa</p></body></html>");
        write_file(root / "app.js",
                   "addEventListener('DOMContentLoaded',()=>{document.getElementById('out').textContent='pronto '+"
                   "document.contentType;});");
        write_file(root / "docs" / "note one.txt", "nota");
        write_file(root / "docs" / "Beta", "b");
        std::filesystem::create_directory(root / "docs" / "zeta dir");
        outside_ = make_temp_dir();
        write_file(outside_ / "secret.txt", "TOP-SECRET-MARKER");
    }
    // The outside folder is removed only after the base fixture's own teardown has run.
    void TearDown() override {
        ServedFolder::TearDown();
        std::filesystem::remove_all(outside_);
    }
    // The path is appended as given, so callers pass it already encoded.
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    std::filesystem::path outside_;
};

TEST_F(LivePeers, Curl) {
    // "-D -" prints the response headers and discards the body. The exact set and order of headers
    // is checked, and Content-Length 4 matches "nota".
    std::string head = run("curl -sS -D - -o /dev/null " + url("/docs/note%20one.txt"));
    EXPECT_EQ(head,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(run("curl -sS -L " + url("/docs/note%20one.txt")), "nota");
    // curl follows the redirect to the folder's listing.
    std::string listing = run("curl -sS -L " + url("/docs"));
    // "zeta dir" comes first because it is a folder, and "Beta" precedes "note one.txt" under
    // case-folded ordering.
    EXPECT_NE(listing.find("<a href=\"zeta%20dir/\">zeta dir/</a></li><li><a href=\"Beta\">Beta</a></li>"
                           "<li><a href=\"note%20one.txt\">note one.txt</a>"),
              std::string::npos)
        << listing;
    // --path-as-is stops curl from collapsing the dots, so the server itself receives the
    // traversal.
    EXPECT_EQ(run("curl -sS -o /dev/null -w '%{http_code}' --path-as-is " + url("/../../../etc/passwd")), "404");
    EXPECT_EQ(run("curl -sS -o /dev/null -w '%{http_code}' -X DELETE " + url("/")), "405");
    EXPECT_EQ(run("curl -sS -o /dev/null -w '%{http_code}' -H 'Host: example.com' " + url("/")), "403");
}

// Chromium loads the served page, its script and its content type like any browser.
TEST_F(LivePeers, Chromium) {
    // A throwaway profile keeps each run apart from any existing browser state.
    std::filesystem::path profile = make_temp_dir();
    std::string flags =
        "--headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking "
        "--disable-component-update --disable-sync --user-data-dir=" +
        profile.string();
    // --dump-dom prints the DOM after scripts have run. "pronto text/html" shows that app.js
    // loaded and the page was served as HTML.
    std::string dom = run("chromium " + flags + " --dump-dom " + url("/") + " 2>/dev/null");
    EXPECT_NE(dom.find("<p id=\"out\">pronto text/html</p>"), std::string::npos) << dom;
    std::string listing = run("chromium " + flags + " --dump-dom " + url("/docs/") + " 2>/dev/null");
    EXPECT_NE(listing.find("<title>/docs/</title>"), std::string::npos) << listing;
    EXPECT_NE(listing.find("note one.txt"), std::string::npos);
    std::filesystem::remove_all(profile);
}

// 10,000 random and mutated requests; afterwards the server still answers, nothing from
// outside the folder ever came out, and every descriptor and thread it
// opened is gone again.
TEST_F(LivePeers, Fuzz) {
    // The link inside the root points at the outside marker file, so any answer that follows it
    // counts as a leak.
    std::filesystem::create_symlink(outside_ / "secret.txt", root_ / "link.txt");
    // Descriptor and thread counts are taken before the flood and compared afterwards.
    std::size_t baseline = open_fd_count();
    std::size_t threads = thread_count();
    const std::vector<std::string> seeds = {
        "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "GET /docs/note%20one.txt HTTP/1.1\r\nHost: 127.0.0.1:5500\r\n\r\n",
        "HEAD /docs HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "GET /../link.txt HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "GET /%2e%2e/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "POST /__pelmora/report/abc HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello",
        "GET /link.txt HTTP/1.1\r\nHost: localhost\r\n\r\n",
    };
    const std::string alphabet = "GETPOSHAD /%.\\\r\n:?#+-0123456789abcdefABCDEF\x00\xFF\xC3\xA9 Host: localhost";

    std::atomic<int> leaked{0};
    std::atomic<int> answered{0};
    // Each worker seeds its own generator, so a given seed repeats the same requests. pick(n)
    // returns rng() modulo n.
    auto worker = [&](unsigned seed, int count) {
        std::mt19937 rng(seed);
        auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
        for (int i = 0; i < count; ++i) {
            std::string request;
            // One request in five is random characters of length 0 to 299. The rest are seeds with
            // up to five mutations: a random byte, an inserted character, a deleted character, or
            // an inserted encoded "..".
            if (pick(5) == 0) {
                std::size_t length = pick(300);
                for (std::size_t k = 0; k < length; ++k) request.push_back(alphabet[pick(alphabet.size())]);
            } else {
                request = seeds[pick(seeds.size())];
                for (std::size_t m = pick(6); m > 0 && !request.empty(); --m) {
                    std::size_t at = pick(request.size());
                    switch (pick(4)) {
                        case 0: request[at] = static_cast<char>(rng()); break;
                        case 1: request.insert(at, 1, alphabet[pick(alphabet.size())]); break;
                        case 2: request.erase(at, 1); break;
                        default: request.insert(at, "%2e%2e/"); break;
                    }
                }
            }
            UniqueFd fd = connect_to(port_);
            if (!fd) continue;
            send_text(fd.get(), request);
            if (pick(10) == 0) continue;  // gone without reading the answer
            ::shutdown(fd.get(), SHUT_WR);
            std::string answer = read_all(fd.get(), 5s);
            if (answer.find("TOP-SECRET-MARKER") != std::string::npos) ++leaked;
            if (answer.starts_with("HTTP/1.1 ")) ++answered;
        }
    };
    std::vector<std::thread> clients;
    // 8 threads with seeds 1234 to 1241, at 1250 requests each, give the 10,000 requests.
    for (unsigned t = 0; t < 8; ++t) clients.emplace_back(worker, 1234 + t, 1250);
    for (auto& client : clients) client.join();

    EXPECT_EQ(leaked.load(), 0);
    // The threshold leaves room for the roughly one in ten clients that leave without reading and
    // for requests that fail to connect.
    EXPECT_GT(answered.load(), 8000);
    // The server must still serve normally after the flood.
    EXPECT_EQ(status_line(get(port_, "/docs/Beta")), "HTTP/1.1 200 OK");
    // Counts may take time to fall, so they are polled every 50 ms for up to 15 seconds.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    // Earlier tests in the same process may still be winding down, so "back" means "not above".
    while ((open_fd_count() > baseline || thread_count() > threads) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_LE(open_fd_count(), baseline);
    EXPECT_LE(thread_count(), threads);
}

}  // namespace
}  // namespace pelmora
