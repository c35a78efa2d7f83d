// Page inspection end to end: fixture pages served by Go Live, loaded in the real
// off-screen WebKit view with the inspect script, reports and screenshots checked.
// Needs a display (the CTest entry runs it under Xvfb); the tests run on a worker thread
// while the main thread runs the GTK loop, as in the program.
#include <cairo.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "inspect/inspect.h"
#include "live/live.h"
#include "live/live_test_support.h"
#include "platform/inspect_webkit.h"
#include "platform/main_thread.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::write_file;

// Layout fixes the screenshot checks: html and body fill the 1280x800 view in red, and the blue
// div covers y 400 to 799 at full width. The scripts produce each kind of log entry the test
// expects, plus the entries it expects to be left out: the debug call and the log from the hidden
// frame.
constexpr std::string_view kPage = R"(<!doctype html><html><head><title>Pagina di prova</title>
<style>html,body,p{margin:0}html,body{height:100%;background:#ff0000}
#blue{position:absolute;left:0;top:400px;width:1280px;height:400px;background:#0000ff}</style>
<script>
console.log('ciao', {a: 1}, 5);
console.warn('attenzione');
console.info('info');
console.debug('non registrato');
var cycle = {}; cycle.self = cycle; console.log(cycle);
Promise.reject('motivo');
fetch('/missing-data.json');
</script>
<script>throw new Error('esploso');</script>
</head><body><p>Testo visibile</p><img src="missing.png"><div id="blue"></div>
<iframe src="frame.html" style="display:none"></iframe></body></html>)";

// Each entry adds the bool of its comparison, so one matching entry counts 1 and a non-matching
// one counts 0.
std::size_t count_of(const json& logs, const std::string& level, const std::string& text) {
    std::size_t n = 0;
    for (const json& entry : logs) n += entry["level"] == level && entry["text"] == text;
    return n;
}

// Colour channels only: alpha is not kept, so comparisons against opaque pixels are exact.
struct Pixel {
    int r, g, b;
    bool operator==(const Pixel&) const = default;
};

// Pixels are stored row by row, so (x, y) sits at index y * width + x; for example (640, 390) in a
// 1280-wide image is index 499840.
struct Png {
    int width = 0, height = 0;
    std::vector<Pixel> pixels;
    Pixel at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// Cairo pulls the PNG through the read callback, which serves the string in order and reports a
// read error when fewer bytes remain than asked. If decoding fails, the result is a Png of width 0
// and height 0 with no pixels.
Png decode_png(const std::string& bytes) {
    struct Reader {
        const std::string& data;
        std::size_t at = 0;
    } reader{bytes};
    auto read = [](void* closure, unsigned char* out, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        // Comparing the remaining count, rather than at + length against size, keeps the unsigned
        // subtraction from overflowing near the end of the string.
        if (r->data.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data.data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
    };
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(read, &reader);
    Png png;
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        png.width = cairo_image_surface_get_width(surface);
        png.height = cairo_image_surface_get_height(surface);
        int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        for (int y = 0; y < png.height; ++y) {
            for (int x = 0; x < png.width; ++x) {
                std::uint32_t argb;
                // Cairo image surfaces store each pixel as a native-endian 32-bit word, so copying
                // it into a uint32 puts red in bits 16-23, green in bits 8-15 and blue in bits
                // 0-7, whatever the byte order.
                std::memcpy(&argb, data + y * stride + x * 4, 4);
                png.pixels.push_back({int((argb >> 16) & 255), int((argb >> 8) & 255), int(argb & 255)});
            }
        }
    }
    cairo_surface_destroy(surface);
    return png;
}

// Each character adds 6 bits, and a byte is emitted once 8 are pending. For example, with "QQ==":
// Q adds 16, then the second Q makes buffer 1040 and bits 12, so (1040 >> 4) & 255 = 65 is
// emitted; the first '=' ends the loop.
std::string base64_decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        // Older bits overflow out of the 32-bit buffer as it shifts, which does no harm because
        // only the lowest bits + 8 bits are ever read.
        buffer = buffer << 6 | static_cast<std::uint32_t>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 255));
        }
    }
    return out;
}

// The whole of a small file, or nothing when it cannot be read.
std::string read_small_file(const char* path) {
    std::string out;
    // A raw descriptor is used so that a read failure comes back as a return value and not as a
    // thrown exception.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    // After the loop, got is 0 at end of file and negative on a read error; in the error case, any
    // partial data is dropped.
    return got < 0 ? std::string() : out;
}

// The WebKit web processes that descend from this test process and have not ended (a
// zombie counts as ended).
std::set<pid_t> live_web_processes() {
    std::map<pid_t, pid_t> parent_of;
    std::set<pid_t> candidates;
    // Every numeric entry under /proc is a process. Each one gets its parent recorded, so that the
    // ancestry of any candidate can be walked later.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends between the listing and the read fails the read (ESRCH), which
        // a stream reports by throwing: read it plainly and skip it.
        std::string stat = read_small_file((entry.path() / "stat").c_str());
        // The stat line reads "pid (name) state ppid ...". The name may itself contain ')' or
        // spaces, so the last ')' marks its end; the state is 2 characters after it and the parent
        // pid starts 4 after it. Lines too short to hold these are skipped.
        std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        pid_t pid = std::stoi(name);
        char state = stat[close + 2];
        parent_of[pid] = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
        // Only the first 13 characters inside the parentheses are compared, so longer process
        // names with this prefix also match.
        if (state != 'Z' && stat.compare(open + 1, 13, "WebKitWebProc") == 0) candidates.insert(pid);
    }
    std::set<pid_t> mine;
    for (pid_t pid : candidates) {
        // The walk climbs through parents until it finds this process, reaches pid 1 or 0, or
        // meets a parent not in the map, which becomes 0. Because of this, grandchildren count as
        // well as direct children.
        for (pid_t up = parent_of[pid]; up > 1; up = parent_of.count(up) ? parent_of[up] : 0) {
            if (up == ::getpid()) {
                mine.insert(pid);
                break;
            }
        }
    }
    return mine;
}

// Each test gets a fresh directory with the fixture page and its frame, served by its own Live
// server on a port chosen at start. It also gets its own loader. TearDown stops the server before
// deleting the files it serves.
class WebKitInspect : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = testing::make_temp_dir();
        write_file(root_ / "index.html", kPage);
        write_file(root_ / "frame.html", "<script>console.log('dal frame')</script>");
        auto port = live_start(live_, root_.string());
        // A fatal failure here ends SetUp, and gtest then skips the test body.
        ASSERT_TRUE(port.ok());
        base_ = "http://127.0.0.1:" + std::to_string(*port) + "/";
    }
    void TearDown() override {
        stop_all_live(live_);
        std::filesystem::remove_all(root_);
    }
    LiveState live_;
    std::filesystem::path root_;
    std::string base_;
    WebKitPageLoader loader_;
};

// Console calls, uncaught errors, rejections, failed resources and page facts, plus the
// screenshot at the view's size.
TEST_F(WebKitInspect, ReportsWhatThePageDidAndTakesAScreenshot) {
    // wait_ms 0 reports as soon as the page allows, with no extra delay.
    auto result = page_inspect(loader_, {.url = base_ + "index.html", .wait_ms = 0, .screenshot = true});
    ASSERT_TRUE(result.ok()) << result.message();
    ASSERT_TRUE(result->report.has_value());
    json report = json::parse(*result->report);
    EXPECT_EQ(report["url"], base_ + "index.html");
    EXPECT_EQ(report["title"], "Pagina di prova");
    EXPECT_NE(report["text"].get<std::string>().find("Testo visibile"), std::string::npos);
    EXPECT_EQ(report["viewport"], json::array({1280, 800}));
    // The page is exactly the view's height: html and body are 100%, and the blue div ends at 800.
    EXPECT_EQ(report["pageHeight"], 800);

    const json& logs = report["logs"];
    ASSERT_GE(logs.size(), 4u);
    // Arguments are joined by spaces, with objects written as JSON, so ('ciao', {a: 1}, 5) becomes
    // ciao {"a":1} 5.
    EXPECT_EQ(logs[0], json({{"level", "log"}, {"text", "ciao {\"a\":1} 5"}}));
    EXPECT_EQ(logs[1], json({{"level", "warn"}, {"text", "attenzione"}}));
    EXPECT_EQ(logs[2], json({{"level", "info"}, {"text", "info"}}));
    EXPECT_EQ(logs[3], json({{"level", "log"}, {"text", "[object Object]"}}));
    // The text is compared exactly, including the double space before the reason.
    EXPECT_EQ(count_of(logs, "error", "Promise non gestita:  motivo"), 1u);
    bool thrown = false;
    for (const json& entry : logs) {
        std::string text = entry["text"];
        // An uncaught throw is reported as its message followed by the page URL and a line number
        // in parentheses.
        if (entry["level"] == "error" && text.find("esploso (" + base_ + "index.html:") != std::string::npos)
            thrown = true;
        EXPECT_EQ(text.find("dal frame"), std::string::npos);
        EXPECT_EQ(text.find("non registrato"), std::string::npos);
    }
    EXPECT_TRUE(thrown) << logs.dump();
    // The image is listed as its URL alone, while the fetch carries its HTTP status in
    // parentheses.
    EXPECT_EQ(report["failed"], json::array({base_ + "missing.png", base_ + "missing-data.json (404)"}))
        << report["failed"].dump();

    ASSERT_TRUE(result->screenshot.has_value()) << result->screenshot_error.value_or("");
    EXPECT_FALSE(result->screenshot_error.has_value());
    // The screenshot comes back as base64 text of a PNG.
    Png png = decode_png(base64_decode(*result->screenshot));
    ASSERT_EQ(png.width, 1280);
    ASSERT_EQ(png.height, 800);
    // Points just above and just below the y = 400 edge, plus the bottom-right corner, show that
    // the capture is the whole 1280x800 view at its true scale.
    EXPECT_EQ(png.at(640, 390), (Pixel{255, 0, 0}));
    EXPECT_EQ(png.at(640, 410), (Pixel{0, 0, 255}));
    EXPECT_EQ(png.at(1279, 799), (Pixel{0, 0, 255}));
}

// Over 64 KiB of report still arrives; logs stop at 200 entries of 2000 characters and the
// body text at 20000.
TEST_F(WebKitInspect, LargeReportIsCutAndStillDelivered) {
    // The page writes 250 entries of about 3004 characters each and 30000 characters of body text.
    // Well past the limits, this gives a report of roughly 400 KB.
    write_file(root_ / "big.html",
               "<!doctype html><body><script>for (var i = 0; i < 250; i++) console.log(i + ' ' + 'x'.repeat(3000));"
               "document.body.appendChild(document.createTextNode('y'.repeat(30000)));</script></body>");
    auto result = page_inspect(loader_, {.url = base_ + "big.html", .wait_ms = 0, .screenshot = false});
    ASSERT_TRUE(result.ok());
    ASSERT_TRUE(result->report.has_value());
    json report = json::parse(*result->report);
    ASSERT_EQ(report["logs"].size(), 200u);
    EXPECT_EQ(report["logs"][199]["text"].get<std::string>().size(), 2000u);
    // Entry 199 starting with "199 " shows that the first 200 entries are kept, not the last 200.
    EXPECT_EQ(report["logs"][199]["text"].get<std::string>().substr(0, 4), "199 ");
    EXPECT_EQ(report["text"].get<std::string>().size(), 20000u);
    EXPECT_FALSE(result->screenshot.has_value());
}

// A page that spins forever once it has posted its report: the web process of its view
// ends with the answer instead of burning a core until the engine gives up on it.
TEST_F(WebKitInspect, SpinningPageLosesItsWebProcessWithTheAnswer) {
    // The report goes out at load, and the endless loop starts only on the next task after it. The
    // answer is therefore ready before the page hangs.
    write_file(root_ / "spin.html",
               "<!doctype html><p>gira</p><script>addEventListener('load', function () {"
               " setTimeout(function () { for (;;) {} }, 0); });</script>");
    // Web processes that existed before the inspection are excluded, so only those of the
    // inspector's own view are judged.
    std::set<pid_t> before = live_web_processes();
    std::atomic<bool> inspecting{true};
    std::mutex mutex;
    std::set<pid_t> seen;
    // Polling every 20 ms for the whole inspection gathers every web process seen, because the
    // view's process may already be gone by the time page_inspect returns.
    std::thread watch([&] {
        while (inspecting) {
            std::set<pid_t> now = live_web_processes();
            std::lock_guard lock(mutex);
            seen.insert(now.begin(), now.end());
            std::this_thread::sleep_for(20ms);
        }
    });
    auto result = page_inspect(loader_, {.url = base_ + "spin.html", .wait_ms = 0, .screenshot = false},
                               {.report_grace = 10s, .screenshot_wait = 15s});
    inspecting = false;
    watch.join();
    ASSERT_TRUE(result.ok());
    ASSERT_TRUE(result->report.has_value());
    std::set<pid_t> views;
    for (pid_t pid : seen)
        if (!before.count(pid)) views.insert(pid);
    ASSERT_FALSE(views.empty()) << "no web process of the inspector view was seen";

    auto still_running = [&] {
        std::set<pid_t> now = live_web_processes();
        for (pid_t pid : views)
            if (now.count(pid)) return true;
        return false;
    };
    // The processes get up to 3 s, checked every 50 ms, to disappear after the answer.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (still_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(still_running()) << "the inspector's web process outlived the answer";
}

// A page whose load event never fires sends nothing: all three values null, no capture.
TEST_F(WebKitInspect, PageThatNeverLoads) {
    // The socket is bound to loopback with port 0, which lets the kernel pick a port. Without
    // accept, connections sit in the backlog unanswered, so the image never finishes and the load
    // event never fires.
    UniqueFd stall(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(stall.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(stall.get(), 16), 0);  // accepts into the backlog, never answers
    socklen_t length = sizeof address;
    ::getsockname(stall.get(), reinterpret_cast<sockaddr*>(&address), &length);
    write_file(root_ / "stall.html", "<!doctype html><img src=\"http://127.0.0.1:" +
                                         std::to_string(ntohs(address.sin_port)) + "/never.png\"><p>in attesa</p>");
    auto start = std::chrono::steady_clock::now();
    auto result = page_inspect(loader_, {.url = base_ + "stall.html", .wait_ms = 0, .screenshot = true},
                               {.report_grace = 3s, .screenshot_wait = 15s});
    ASSERT_TRUE(result.ok());
    // With nothing posted, the serialized result has all three keys present and null.
    EXPECT_EQ(serialize_inspect_result(*result), R"({"report":null,"screenshot":null,"screenshotError":null})");
    // The elapsed time must stay well under 10 s, showing that the 3 s report grace ends the wait
    // rather than the 15 s screenshot wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace pelmora

// gtest takes its own flags first, and GTK then initializes from what remains. Without a display,
// the program stops with exit code 1 before any test runs.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The last argument 0 keeps any value already set in the environment.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display: run under xvfb-run\n");
        return 1;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    int code = 0;
    // Tests run on a worker while the main thread runs the GTK loop. When they finish, a quit is
    // posted to the main thread so that g_main_loop_run returns. code is written before that post
    // and read only after join.
    std::thread tests([&] {
        code = RUN_ALL_TESTS();
        pelmora::post_to_main([loop] { g_main_loop_quit(loop); });
    });
    g_main_loop_run(loop);
    tests.join();
    g_main_loop_unref(loop);
    return code;
}
