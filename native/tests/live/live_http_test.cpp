// One request per connection against a real Go Live server, byte for byte on the wire.
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "live/live_http.h"
#include "live/report_waiters.h"
#include "live_test_support.h"

namespace pelmora {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const std::string kNotFoundPage =
    html_page("File non trovato", "Il file richiesto non esiste nella cartella servita da Go Live.");
const std::string kForbiddenPage = html_page("Accesso negato", "Go Live risponde solo a localhost.");
const std::string kMethodPage = html_page("Metodo non consentito", "Go Live accetta solo richieste GET.");

class LiveHttp : public ServedFolder {
protected:
    void populate(const std::filesystem::path& root) override {
        write_file(root / "hello.txt", "hello");
        write_file(root / "site" / "index.html", "<p>site</p>");
        write_file(root / "my docs" / "a.css", "a{}");
        write_file(root / "a" / "b" / "x.js", "1");
        write_file(root / ".env", "SECRET");
        write_file(root / "sub" / ".git" / "config", "x");
        std::filesystem::create_directory(root / "plain");
        outside_ = make_temp_dir();
        write_file(outside_ / "secret.txt", "outside");
        std::filesystem::create_symlink(outside_ / "secret.txt", root / "escape.txt");
        std::filesystem::create_directory_symlink(outside_, root / "escape-dir");
    }
    void TearDown() override {
        ServedFolder::TearDown();
        std::filesystem::remove_all(outside_);
    }
    std::filesystem::path outside_;
};

// Every answer: status line, then Content-Type, Content-Length, Cache-Control, Connection
// in this order, then a Location for a redirect.
TEST_F(LiveHttp, ServesFilesWithHeadersInOrder) {
    std::string answer = get(port_, "/hello.txt");
    EXPECT_EQ(answer,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\nhello");

    std::string head = get(port_, "/hello.txt", "HEAD");
    EXPECT_EQ(head, answer.substr(0, answer.size() - 5));  // same head, no body

    EXPECT_EQ(get(port_, "/my%20docs?x=1"),
              "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\nLocation: /my%20docs/\r\n\r\n");
}

// Targets and what answers them: status and body.
TEST_F(LiveHttp, AnswersTargets) {
    struct Case {
        std::string_view target;
        std::string_view status;
        std::string body;  // empty: not checked
    };
    const Case cases[] = {
        {"/site/", "HTTP/1.1 200 OK", "<p>site</p>"},
        {"/site/?q=1", "HTTP/1.1 200 OK", "<p>site</p>"},
        {"/site", "HTTP/1.1 301 Moved Permanently", ""},
        {"/a\\b", "HTTP/1.1 404 Not Found", kNotFoundPage},  // a backslash is part of a name
        {"/a\\b\\x.js", "HTTP/1.1 404 Not Found", kNotFoundPage},
        {"/plain/", "HTTP/1.1 200 OK", html_page("/plain/", "<ul><li><a href=\"../\">../</a></li></ul>")},
        {"/missing.txt", "HTTP/1.1 404 Not Found", kNotFoundPage},
        {"/.env", "HTTP/1.1 404 Not Found", kNotFoundPage},
        {"/%2Eenv", "HTTP/1.1 404 Not Found", kNotFoundPage},
        {"/sub/.git/config", "HTTP/1.1 404 Not Found", kNotFoundPage},
        {"/../../../../etc/passwd", "HTTP/1.1 404 Not Found", kNotFoundPage},
        {"/%2e%2e/%2e%2e/etc/passwd", "HTTP/1.1 404 Not Found", kNotFoundPage},
        {"/..%5c..%5cetc%5cpasswd", "HTTP/1.1 404 Not Found", kNotFoundPage},
        {"/hello.txt%00.png", "HTTP/1.1 404 Not Found", kNotFoundPage},
        {"/escape.txt", "HTTP/1.1 404 Not Found", kNotFoundPage},
        {"/escape-dir/secret.txt", "HTTP/1.1 404 Not Found", kNotFoundPage},
        {"/%FF", "HTTP/1.1 404 Not Found", kNotFoundPage},
        {"http://evil/hello.txt", "HTTP/1.1 404 Not Found", kNotFoundPage},
    };
    for (const Case& c : cases) {
        std::string answer = get(port_, c.target);
        EXPECT_EQ(status_line(answer), c.status) << c.target;
        if (!c.body.empty()) {
            EXPECT_EQ(body_of(answer), c.body) << c.target;
        }
    }
    std::string top = body_of(get(port_, "/"));
    EXPECT_NE(top.find("<title>/</title>"), std::string::npos);
    EXPECT_NE(top.find("<a href=\"my%20docs/\">my docs/</a>"), std::string::npos);
    EXPECT_EQ(top.find(".env"), std::string::npos);
}

// The Host rule, ahead of everything else (the report included).
TEST_F(LiveHttp, HostRule) {
    struct Case {
        std::string_view headers;
        bool served;
    };
    const Case cases[] = {
        {"Host: localhost:5500\r\n", true},
        {"Host: 127.0.0.1\r\n", true},
        {"Host: 127.0.0.1:80\r\n", true},
        {"Host: LOCALHOST\r\n", true},
        {"Host: localhost:+5500\r\n", true},
        {"hOsT   :  localhost \r\n", true},
        {"Host: localhost:\r\n", false},
        {"Host: localhost:65536\r\n", false},
        {"Host: [::1]:5500\r\n", false},
        {"Host: 127.0.0.1.\r\n", false},
        {"Host: evil.example\r\n", false},
        {"Host: localhost.evil.example\r\n", false},
        {"Host:\r\n", false},
        {"Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        std::string answer = http_exchange(port_, "GET /hello.txt HTTP/1.1\r\n" + std::string(c.headers) + "\r\n");
        if (c.served) {
            EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << c.headers;
        } else {
            EXPECT_EQ(status_line(answer), "HTTP/1.1 403 Forbidden") << c.headers;
            EXPECT_EQ(body_of(answer), kForbiddenPage);
        }
    }
    // HEAD keeps its head-only answer on a refusal; PUT without Host is refused by Host.
    std::string head = http_exchange(port_, "HEAD / HTTP/1.1\r\nHost: evil\r\n\r\n");
    EXPECT_EQ(status_line(head), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(body_of(head), "");
    EXPECT_EQ(status_line(http_exchange(port_, "PUT / HTTP/1.1\r\n\r\n")), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(status_line(http_exchange(port_, "POST /__pelmora/report/x HTTP/1.1\r\n\r\n")), "HTTP/1.1 403 Forbidden");
}

TEST_F(LiveHttp, OnlyGetAndHeadAreServed) {
    for (std::string_view method : {"PUT", "DELETE", "get", "OPTIONS", "POST"}) {
        std::string answer = get(port_, "/hello.txt", method);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 405 Method Not Allowed") << method;
        EXPECT_EQ(body_of(answer), kMethodPage);
    }
}

// Malformed heads still get an HTTP answer (403, 405 or the file), never a crash.
TEST_F(LiveHttp, MalformedRequests) {
    struct Case {
        std::string request;
        std::string_view status;
    };
    const Case cases[] = {
        {"\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"GET\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 OK"},  // no target: "/"
        {"GET  /hello.txt \t HTTP/1.1 extra\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /hello.txt\xC2\xA0HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 OK"},  // NBSP separates
        {"G\xFF\xFET / HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"GET /hello.txt HTTP/1.1\r\nHost localhost\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {std::string("GET /hello.txt HTTP/1.1\r\nHost: local\0host\r\n\r\n", 46), "HTTP/1.1 403 Forbidden"},
    };
    for (const Case& c : cases) EXPECT_EQ(status_line(http_exchange(port_, c.request)), c.status) << c.request;

    // Bare LF line ends: no end of head, so the answer comes when the client half-closes.
    std::string bare = http_exchange(port_, "GET /hello.txt HTTP/1.1\nHost: localhost\n\n", HalfClose::Yes);
    EXPECT_EQ(status_line(bare), "HTTP/1.1 200 OK");

    // An oversized head without its end is cut at the cap and answered as it stands.
    std::string huge = "GET /hello.txt HTTP/1.1\r\nHost: localhost\r\nX: " + std::string(40000, 'a');
    UniqueFd fd = connect_to(port_);
    send_text(fd.get(), huge);
    EXPECT_EQ(status_line(read_all(fd.get())), "HTTP/1.1 200 OK");
}

// A client that sends half a head and waits is dropped after the 10 s read limit, unanswered.
TEST_F(LiveHttp, StalledClientIsClosedAfterReadTimeout) {
    UniqueFd fd = connect_to(port_);
    send_text(fd.get(), "GET /hello.txt HTTP/1.1\r\nHost: loc");
    auto start = std::chrono::steady_clock::now();
    std::string answer = read_all(fd.get(), 20s);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer, "");
    EXPECT_GE(waited, 9s);
    EXPECT_LT(waited, 15s);
}

// Whatever waits between the pieces of a request (the connection before its first byte, the
// head between two packets, a report's body after its head) waits within the read limit,
// not the short pause of the listener the connection comes from.
TEST_F(LiveHttp, SlowClientsAreAnswered) {
    UniqueFd silent = connect_to(port_);
    std::this_thread::sleep_for(1500ms);
    send_text(silent.get(), "GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(status_line(read_all(silent.get())), "HTTP/1.1 200 OK");

    UniqueFd split = connect_to(port_);
    send_text(split.get(), "GET /hello.txt HTTP/1.1\r\nHo");
    std::this_thread::sleep_for(300ms);
    send_text(split.get(), "st: localhost\r\n\r\n");
    EXPECT_TRUE(read_all(split.get()).ends_with("\r\n\r\nhello"));

    ReportReceiver receiver = register_report_waiter("slow");
    UniqueFd report = connect_to(port_);
    send_text(report.get(), "POST /__pelmora/report/slow HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n");
    std::this_thread::sleep_for(300ms);
    send_text(report.get(), "{}");
    EXPECT_EQ(status_line(read_all(report.get())), "HTTP/1.1 204 No Content");
    EXPECT_EQ(receiver.receive_for(1s), "{}");
}

// Silent clients, half-sent heads and downloads nobody reads, many more than the server has
// threads, hold none of its threads and keep nobody waiting: a request made among them is
// answered while they all stay open.
TEST_F(LiveHttp, WaitingClientsHoldNoThread) {
    write_file(root_ / "big.bin", std::string(4 << 20, 'z'));
    std::size_t threads = thread_count();
    std::vector<UniqueFd> waiting;
    for (int i = 0; i < 200; ++i) {
        UniqueFd fd = connect_to(port_);
        ASSERT_TRUE(fd);
        if (i % 16 == 1) send_text(fd.get(), "GET /hello.txt HTTP/1.1\r\nHo");
        if (i % 16 == 2) send_text(fd.get(), "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n");
        waiting.push_back(std::move(fd));
    }
    std::this_thread::sleep_for(200ms);  // every one of them accepted and under way
    UniqueFd fd = connect_to(port_);
    send_text(fd.get(), "GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(read_all(fd.get(), 5s).ends_with("\r\n\r\nhello"));
    EXPECT_LE(thread_count(), threads);
}

// A head must come whole within the read limit counted from the connection: a client that
// sends one more byte every half second is still cut off after it, unanswered.
TEST_F(LiveHttp, HeadMustArriveWithinOneDeadline) {
    UniqueFd fd = connect_to(port_);
    auto start = std::chrono::steady_clock::now();
    std::string head = "GET /hello.txt HTTP/1.1\r\nX-Long: " + std::string(100, 'a');
    std::optional<std::chrono::steady_clock::duration> closed;
    for (std::size_t i = 0; i < head.size() && !closed; ++i) {
        send_text(fd.get(), head.substr(i, 1));
        pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 500) > 0) {
            char byte = 0;
            EXPECT_LE(::recv(fd.get(), &byte, 1, 0), 0) << "a cut head was answered";
            closed = std::chrono::steady_clock::now() - start;
        }
        if (std::chrono::steady_clock::now() - start > 25s) break;
    }
    ASSERT_TRUE(closed.has_value()) << "a head one byte at a time held its connection for 25 s";
    EXPECT_GE(*closed, 9s);
    EXPECT_LT(*closed, 15s);
}

// Raises this process's descriptor limit for a test that holds `needed` of them; false when
// the system does not allow as many.
bool allow_descriptors(rlim_t needed) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &files);
    return files.rlim_cur >= needed;
}

// A client that asks for a file and then reads nothing of it. Its small receive buffer only
// spares the machine's memory: the server's answer stands still all the same.
UniqueFd ask_and_never_read(std::uint16_t port, std::string_view target) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int size = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    send_text(fd.get(), "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return fd;
}

// At its bound a server lets go of the connection that has waited longest for its request
// instead of leaving new ones in the listener's queue: with more clients than the bound
// each sending its head one byte a second, a request made among them is answered at once,
// and the server does not spin meanwhile.
TEST_F(LiveHttp, SlowHeadsGiveWayAtTheBound) {
    if (!allow_descriptors(2 * kLiveMaxConnections + 300)) GTEST_SKIP() << "too few descriptors allowed";

    std::vector<UniqueFd> slow;
    for (std::size_t i = 0; i < kLiveMaxConnections + 88; ++i) {
        slow.push_back(connect_to(port_));
        ASSERT_TRUE(slow.back());
    }
    std::atomic<bool> done{false};
    std::thread dripping([&] {
        // One byte of a head each second on every connection, for at most 8 s.
        for (int second = 0; second < 8 && !done; ++second) {
            for (auto& fd : slow) ::send(fd.get(), "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(300ms);
    auto cpu_time = [] {
        timespec now{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    auto cpu_before = cpu_time();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_time() - cpu_before, 300ms) << "the server spins while at its bound";

    for (int i = 0; i < 3; ++i) {
        UniqueFd person = connect_to(port_);
        send_text(person.get(), "GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_TRUE(read_all(person.get(), 5s).ends_with("\r\n\r\nhello")) << "request " << i;
    }
    done = true;
    dripping.join();
}

// 600 clients that ask for a 16 MB file and never read the answer fill the server's places:
// at the bound, the one whose answer has stood still longest gives way, so the person's
// requests made among them (eight at once, as a page and its files) are all answered well
// before any write time limit, a download that reads its answer keeps its place and arrives
// whole, and the server does not spin while it holds them.
TEST_F(LiveHttp, StalledReadersGiveWayAtTheBound) {
    constexpr std::size_t kIdle = 600;
    if (!allow_descriptors(2 * kIdle + 300)) GTEST_SKIP() << "too few descriptors allowed";
    constexpr std::size_t kFile = 16 << 20;
    write_file(root_ / "big.bin", std::string(kFile, 'z'));
    std::vector<UniqueFd> idle;
    for (std::size_t i = 0; i < kIdle; ++i) {
        idle.push_back(ask_and_never_read(port_, "/big.bin"));
        ASSERT_TRUE(idle.back()) << "client " << i;
    }
    auto cpu_time = [] {
        timespec now{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    // Filling 600 sockets takes the server a second or more of processor time on a busy
    // machine; then, holding them, it goes quiet.
    bool quiet = false;
    for (auto until = std::chrono::steady_clock::now() + 15s; !quiet && std::chrono::steady_clock::now() < until;) {
        auto cpu_before = cpu_time();
        std::this_thread::sleep_for(500ms);
        quiet = cpu_time() - cpu_before < 100ms;
    }
    EXPECT_TRUE(quiet) << "the server spins while at its bound";

    // Well below the 30 s a write may wait, after which a stalled answer ends anyway.
    constexpr auto kAnswered = 10s;
    std::size_t downloaded = 0;
    std::thread download([&] {
        UniqueFd fd = connect_to(port_);
        send_text(fd.get(), "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n");
        downloaded = body_of(read_all(fd.get(), kAnswered)).size();
    });
    std::vector<UniqueFd> person;
    for (int i = 0; i < 8; ++i) {
        person.push_back(connect_to(port_));
        send_text(person.back().get(), "GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
    }
    for (std::size_t i = 0; i < person.size(); ++i)
        EXPECT_TRUE(read_all(person[i].get(), kAnswered).ends_with("\r\n\r\nhello")) << "request " << i;
    download.join();
    EXPECT_EQ(downloaded, kFile);
}

TEST_F(LiveHttp, ReportIsHandedToTheWaitingInspection) {
    ReportReceiver receiver = register_report_waiter("tok1");
    std::string body = "{\"title\":\"é\"}";
    std::string request =
        "POST /__pelmora/report/tok1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    UniqueFd fd = connect_to(port_);
    send_text(fd.get(), request);
    std::this_thread::sleep_for(50ms);  // the body in a later packet than the head
    send_text(fd.get(), body);
    EXPECT_EQ(read_all(fd.get()),
              "HTTP/1.1 204 No Content\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(receiver.receive_for(1s), body);

    // A second report for the same token, and one for an unknown token: 204, delivered nowhere.
    EXPECT_EQ(status_line(http_exchange(port_, request + body)), "HTTP/1.1 204 No Content");
    EXPECT_EQ(status_line(http_exchange(port_, "POST /__pelmora/report/ HTTP/1.1\r\nHost: localhost\r\n\r\n")),
              "HTTP/1.1 204 No Content");
    EXPECT_EQ(receiver.receive_for(100ms), std::nullopt);
}

TEST_F(LiveHttp, ReportBodyLengthRules) {
    // Without Content-Length only the bytes that came with the head count; invalid UTF-8 is replaced.
    ReportReceiver short_receiver = register_report_waiter("short");
    http_exchange(port_, "POST /__pelmora/report/short HTTP/1.1\r\nHost: localhost\r\n\r\nab\xFF");
    EXPECT_EQ(short_receiver.receive_for(1s), "ab\xEF\xBF\xBD");

    // A Content-Length above the cap is read up to 4 MiB and no further.
    ReportReceiver big_receiver = register_report_waiter("big");
    UniqueFd fd = connect_to(port_);
    send_text(fd.get(), "POST /__pelmora/report/big HTTP/1.1\r\nHost: localhost\r\nContent-Length: 9999999999\r\n\r\n");
    std::thread writer([&] { send_text(fd.get(), std::string(4194304 + 1000, 'x')); });
    auto report = big_receiver.receive_for(10s);
    ::shutdown(fd.get(), SHUT_RDWR);
    writer.join();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->size(), 4194304u);
}

// A report's body is read only for a token an inspection waits for: any other is answered
// at once without waiting for (or keeping) the body it announces.
TEST_F(LiveHttp, ReportBodyOnlyForAWaitingToken) {
    for (std::string token : {"nessuno", ""}) {
        UniqueFd fd = connect_to(port_);
        send_text(fd.get(), "POST /__pelmora/report/" + token +
                                " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4194304\r\n\r\n");
        EXPECT_EQ(status_line(read_all(fd.get(), 5s)), "HTTP/1.1 204 No Content") << token;
    }
}

// The bodies being read at once are bounded across every connection: past the bound a report
// is refused at its head, and the ones already taken are still delivered.
TEST_F(LiveHttp, ReportBodiesShareOneMemoryBound) {
    constexpr std::size_t kBody = 4 << 20;
    std::size_t fit = kLiveReportBudget / kBody;
    std::vector<ReportReceiver> receivers;
    std::vector<UniqueFd> senders;
    std::string head_end = " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    for (std::size_t i = 0; i <= fit; ++i) {
        std::string token = "mem" + std::to_string(i);
        receivers.push_back(register_report_waiter(token));
        senders.push_back(connect_to(port_));
        send_text(senders.back().get(), "POST /__pelmora/report/" + token + head_end);
        std::this_thread::sleep_for(50ms);  // taken in this order
    }
    std::string refused = read_all(senders.back().get(), 5s);
    EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
    // The refused report's inspection still waits: the same report sent again once the others are in is delivered.
    for (std::size_t i = 0; i < fit; ++i) {
        send_text(senders[i].get(), std::string(kBody, 'r'));
        EXPECT_EQ(status_line(read_all(senders[i].get(), 10s)), "HTTP/1.1 204 No Content") << i;
        auto report = receivers[i].receive_for(1s);
        ASSERT_TRUE(report.has_value()) << i;
        EXPECT_EQ(report->size(), kBody);
    }
    EXPECT_EQ(status_line(http_exchange(
                  port_, "POST /__pelmora/report/mem" + std::to_string(fit) + head_end + std::string(kBody, 'r'))),
              "HTTP/1.1 204 No Content");
    EXPECT_EQ(receivers.back().receive_for(1s).value_or("").size(), kBody);
}

// A client that goes away in the middle of a large answer does not disturb the server.
TEST_F(LiveHttp, ClientClosingMidAnswer) {
    write_file(root_ / "big.bin", std::string(32 << 20, 'z'));
    for (int i = 0; i < 5; ++i) {
        UniqueFd fd = connect_to(port_);
        send_text(fd.get(), "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n");
        char some[1000];
        ASSERT_GT(::recv(fd.get(), some, sizeof some, 0), 0);
    }
    std::string answer = get(port_, "/big.bin");
    EXPECT_EQ(header_of(answer, "Content-Length"), std::to_string(32 << 20));
    EXPECT_EQ(body_of(answer).size(), std::size_t{32} << 20);
}

// A file of several send chunks arrives byte for byte, each part in its place.
TEST_F(LiveHttp, LargeFileArrivesWhole) {
    std::string content(300001, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
    write_file(root_ / "large.bin", content);
    std::string answer = get(port_, "/large.bin");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_TRUE(body_of(answer) == content);
}

// The served folder removed and made anew, or another folder moved into its place, while
// the server runs: each answer comes from the folder its path names at that moment.
TEST_F(LiveHttp, FolderReplacedUnderTheServer) {
    EXPECT_EQ(body_of(get(port_, "/hello.txt")), "hello");

    std::filesystem::remove_all(root_);
    EXPECT_EQ(status_line(get(port_, "/hello.txt")), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(status_line(get(port_, "/")), "HTTP/1.1 404 Not Found");

    write_file(root_ / "hello.txt", "made anew");
    EXPECT_EQ(body_of(get(port_, "/hello.txt")), "made anew");

    std::filesystem::path other = make_temp_dir();
    write_file(other / "hello.txt", "moved in");
    write_file(other / "site" / "index.html", "<p>other</p>");
    std::filesystem::path old = root_.string() + "-old";
    std::filesystem::rename(root_, old);
    std::filesystem::rename(other, root_);
    EXPECT_EQ(body_of(get(port_, "/hello.txt")), "moved in");
    EXPECT_EQ(body_of(get(port_, "/site/")), "<p>other</p>");
    EXPECT_NE(body_of(get(port_, "/")).find("site/"), std::string::npos);
    std::filesystem::remove_all(old);
}

}  // namespace
}  // namespace pelmora
