#include "mcp/mcp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "proc/child_watch.h"
#include "support/recording_sink.h"

namespace pelmora {
namespace {

using testing::RecordingSink;
namespace fs = std::filesystem;

// Writes to a server that has gone must fail, not end the test program (the program ignores
// SIGPIPE the same way).
const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

class McpServers : public ::testing::Test {
protected:
    void SetUp() override {
        marker_ = testing::unique_marker();
        auto eq = marker_.find('=');
        marker_env_ = {{marker_.substr(0, eq), marker_.substr(eq + 1)}};
    }
    void TearDown() override {
        kill_all_mcp(state_);
        EXPECT_EQ(testing::wait_for_no_marked_processes(marker_), 0) << "a server was left running";
    }

    // A server written as a shell script; the marker travels in its environment.
    void start_script(const std::string& id, const std::string& script, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-c", script, "sh"};
        args.insert(args.end(), extra.begin(), extra.end());
        start(McpStartRequest{.id = id, .command = "sh", .args = args});
    }
    void start(McpStartRequest request) {
        request.env.insert(marker_env_.begin(), marker_env_.end());
        auto started = mcp_start(state_, sink_, request);
        ASSERT_TRUE(started.ok()) << started.message();
    }
    bool recorded(const std::string& id) {
        auto servers = state_.servers.lock();
        return (*servers)->contains(id);
    }

    std::string marker_;
    std::map<std::string, std::string> marker_env_;
    McpState state_;
    RecordingSink& sink_ = testing::lasting_sink();
};

// Arguments reach the program one by one, exactly as given: no shell re-reads them.
TEST_F(McpServers, PassesArgumentsSeparately) {
    std::vector<std::string> args = {"two words", "", "quote\"inside", "trailing\\", "$HOME; rm -rf x", "*"};
    start_script("args", R"(for a in "$@"; do printf '[%s]\n' "$a"; done)", args);
    ASSERT_TRUE(sink_.wait_for_event("mcp-exit", "args"));
    std::vector<std::string> expected;
    for (auto& a : args) expected.push_back("[" + a + "]");
    EXPECT_EQ(sink_.lines("mcp-line", "args"), expected);
}

// Standard output: blank lines skipped, CR LF removed, CR CR LF keeps one CR, a last line
// without line feed still counts, and "mcp-exit" follows. Standard error keeps blank lines.
TEST_F(McpServers, ReadsOutputLines) {
    start_script("out", R"(printf 'one\r\n \t\n\ntwo\r\r\n\342\200\203\nlast'; printf 'e1\n\n  \n' >&2)");
    ASSERT_TRUE(sink_.wait_for_event("mcp-exit", "out"));
    EXPECT_EQ(sink_.lines("mcp-line", "out"), (std::vector<std::string>{"one", "two\r", "last"}));
    ASSERT_TRUE(sink_.wait_for_count("mcp-stderr", "out", 3));
    EXPECT_EQ(sink_.lines("mcp-stderr", "out"), (std::vector<std::string>{"e1", "", "  "}));
    for (auto& e : sink_.events_of("out")) {
        if (e.name == "mcp-exit") {
            EXPECT_EQ(e.payload, (Json{{"id", "out"}}));
        }
    }
    // Every mcp-line precedes mcp-exit.
    bool exited = false;
    for (auto& e : sink_.events_of("out")) {
        if (e.name == "mcp-exit") exited = true;
        if (e.name == "mcp-line") {
            EXPECT_FALSE(exited);
        }
    }
    EXPECT_TRUE(recorded("out")) << "a server that ended keeps its record until stopped";
}

// A stdout line that is not UTF-8 ends the reading at once; the server runs on and still
// gets messages.
TEST_F(McpServers, InvalidUtf8EndsTheOutputButNotTheServer) {
    start_script("bad", R"(printf 'ok\n\377\nnever\n'; while read -r l; do echo "got $l" >&2; done)");
    ASSERT_TRUE(sink_.wait_for_event("mcp-exit", "bad"));
    EXPECT_EQ(sink_.lines("mcp-line", "bad"), (std::vector<std::string>{"ok"}));
    ASSERT_TRUE(mcp_send(state_, "bad", "ping").ok());
    ASSERT_TRUE(sink_.wait_for_event("mcp-stderr", "bad"));
    EXPECT_EQ(sink_.lines("mcp-stderr", "bad"), (std::vector<std::string>{"got ping"}));
}

// A stdout message past `kMcpLineMaxBytes` ends the reading, as unreadable output does, and
// says why on the server's error stream; the server runs on.
TEST_F(McpServers, AnOversizedMessageEndsTheOutputButNotTheServer) {
    start_script("huge", "printf 'ok\\n'; head -c " + std::to_string(kMcpLineMaxBytes + 1) +
                             R"( /dev/zero | tr '\0' x; while read -r l; do echo "got $l" >&2; done)");
    // Megabytes through tr take seconds on a busy machine: the bound only catches a hang.
    ASSERT_TRUE(sink_.wait_for_event("mcp-exit", "huge", std::chrono::seconds(180)));
    EXPECT_EQ(sink_.lines("mcp-line", "huge"), (std::vector<std::string>{"ok"}));
    auto errors = sink_.lines("mcp-stderr", "huge");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::HasSubstr("MiB"));
    ASSERT_TRUE(mcp_send(state_, "huge", "ping").ok());
    ASSERT_TRUE(sink_.wait_for_count("mcp-stderr", "huge", 2));
    EXPECT_EQ(sink_.lines("mcp-stderr", "huge")[1], "got ping");
}

// A message goes out unchanged with one line feed added; sends fail for unknown ids and for
// a server that no longer reads its input.
TEST_F(McpServers, SendsLines) {
    start_script("cat", "cat");
    ASSERT_TRUE(mcp_send(state_, "cat", "{\"a\":1}").ok());
    ASSERT_TRUE(mcp_send(state_, "cat", "x\ny").ok());
    ASSERT_TRUE(sink_.wait_for_count("mcp-line", "cat", 3));
    EXPECT_EQ(sink_.lines("mcp-line", "cat"), (std::vector<std::string>{"{\"a\":1}", "x", "y"}));

    EXPECT_EQ(mcp_send(state_, "nobody", "x").message(), "Server MCP non attivo");

    // A server that has ended is reported with its last words on standard error, where the
    // pipe would only say that it broke.
    start_script("gone", "echo uno >&2; echo due >&2; echo tre >&2; echo quattro >&2; exit 0");
    start_script("quiet", "exit 0");
    start(McpStartRequest{.id = "missing", .command = "pelmora-no-such-server"});
    for (const char* id : {"gone", "quiet", "missing"}) ASSERT_TRUE(sink_.wait_for_event("mcp-exit", id));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(mcp_send(state_, "gone", "x").message(), "Il processo si è chiuso. due tre quattro");
    EXPECT_EQ(mcp_send(state_, "quiet", "x").message(), "Il processo si è chiuso.");
    EXPECT_THAT(mcp_send(state_, "missing", "x").message(),
                ::testing::MatchesRegex("Il processo si è chiuso\\. .*pelmora-no-such-server: not found"));
}

// The exit follows the server's last words on standard error.
TEST_F(McpServers, ExitFollowsTheLastStderrLine) {
    for (int i = 0; i < 20; ++i) {
        std::string id = "s" + std::to_string(i);
        start_script(id, "echo ultima >&2");
        ASSERT_TRUE(sink_.wait_for_event("mcp-exit", id));
        EXPECT_EQ(sink_.lines("mcp-stderr", id), (std::vector<std::string>{"ultima"})) << id;
    }
}

// Extra variables are set on top of ours and govern where the program is found; the folder is
// used when given and not empty.
TEST_F(McpServers, AppliesEnvironmentAndFolder) {
    fs::path bin = fs::temp_directory_path() / ("mcp-test-bin-" + std::to_string(::getpid()));
    fs::create_directories(bin);
    std::ofstream(bin / "tool") << "#!/bin/sh\necho \"tool in $(pwd) with $EXTRA\"\n";
    fs::permissions(bin / "tool", fs::perms::owner_all);
    start(McpStartRequest{.id = "env",
                          .command = "tool",
                          .env = {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"EXTRA", "x y"}},
                          .cwd = "/usr"});
    ASSERT_TRUE(sink_.wait_for_event("mcp-exit", "env"));
    EXPECT_EQ(sink_.lines("mcp-line", "env"), (std::vector<std::string>{"tool in /usr with x y"}));

    start_script("here", "pwd");
    start(McpStartRequest{.id = "empty", .command = "pwd", .cwd = ""});
    ASSERT_TRUE(sink_.wait_for_event("mcp-exit", "here"));
    ASSERT_TRUE(sink_.wait_for_event("mcp-exit", "empty"));
    EXPECT_EQ(sink_.lines("mcp-line", "here"), (std::vector<std::string>{fs::current_path().string()}));
    EXPECT_EQ(sink_.lines("mcp-line", "empty"), sink_.lines("mcp-line", "here"));
    fs::remove_all(bin);
}

// A folder that does not exist fails the start; a program that does not exist does not: the
// shell says so on stderr and the server ends.
TEST_F(McpServers, StartFailures) {
    auto failed = mcp_start(state_, sink_, {.id = "nf", .command = "cat", .cwd = "/no/such/folder"});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.message(), "Impossibile avviare «cat»: No such file or directory (os error 2)");
    EXPECT_FALSE(recorded("nf"));

    start(McpStartRequest{.id = "np", .command = "no-such-mcp-server"});
    ASSERT_TRUE(sink_.wait_for_event("mcp-exit", "np"));
    ASSERT_TRUE(sink_.wait_for_event("mcp-stderr", "np"));
    EXPECT_NE(sink_.lines("mcp-stderr", "np").front().find("not found"), std::string::npos);
}

// Stop ends the server's whole tree; stopping twice or an unknown id is fine; a new start
// under a running id stops the old server first.
TEST_F(McpServers, StopAndRestart) {
    start_script("s", "sleep 60 & echo up; wait");
    ASSERT_TRUE(sink_.wait_for_event("mcp-line", "s"));
    start_script("s", "echo second; exec sleep 60");
    ASSERT_TRUE(sink_.wait_for_count("mcp-line", "s", 2));
    ASSERT_TRUE(sink_.wait_for_event("mcp-exit", "s"));
    // Only the second server (one process) is left.
    EXPECT_EQ(testing::wait_for_marked_processes(marker_, 1), 1);
    mcp_stop(state_, "s");
    mcp_stop(state_, "s");
    mcp_stop(state_, "never");
    EXPECT_FALSE(recorded("s"));
    EXPECT_EQ(testing::wait_for_no_marked_processes(marker_), 0);
}

// A server's own children end with it, also those that left its group or session.
TEST_F(McpServers, StopEndsWhatTheServerStarted) {
    start_script("t", "setsid sleep 60 & sleep 60 & echo up; exec cat");
    ASSERT_TRUE(sink_.wait_for_event("mcp-line", "t"));
    EXPECT_EQ(testing::wait_for_at_least_marked(marker_, 3), 3);
    mcp_stop(state_, "t");
    ASSERT_TRUE(sink_.wait_for_event("mcp-exit", "t"));
    EXPECT_EQ(testing::wait_for_no_marked_processes(marker_, std::chrono::seconds(1)), 0);
}

// True once the pipe on `pid`'s standard input holds as much as it can take. The pipe is
// looked at through its own descriptor, closed again before returning so that the writer still
// sees the pipe break when the reader goes.
// The one marked process once it runs `sleep` (its environment reads empty while it execs).
pid_t sleeping_marked_process(const std::string& marker) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        auto found = testing::marked_processes(marker);
        if (found.size() == 1) {
            std::ifstream comm("/proc/" + std::to_string(found.front()) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == "sleep") return found.front();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

bool wait_for_full_input(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string path = "/proc/" + std::to_string(pid) + "/fd/0";
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        int held = 0;
        int capacity = ::fcntl(fd, F_GETPIPE_SZ);
        bool full = ::ioctl(fd, FIONREAD, &held) == 0 && capacity > 0 && held >= capacity;
        ::close(fd);
        if (full) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A server that never reads its input blocks only the sends to itself: another server is
// served meanwhile, and a stop (or the exit clean-up) ends the blocked send.
TEST_F(McpServers, AServerThatDoesNotReadBlocksNobodyElse) {
    start_script("deaf", "exec sleep 60");
    pid_t deaf = sleeping_marked_process(marker_);
    ASSERT_GT(deaf, 0);
    start_script("echo", "cat");
    auto blocked = std::async(std::launch::async, [&] { return mcp_send(state_, "deaf", std::string(4 << 20, 'x')); });
    // The send must really be stuck in its write before the stop, or the stop would race it:
    // wait until the deaf server's input pipe is full.
    ASSERT_TRUE(wait_for_full_input(deaf));
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ASSERT_TRUE(mcp_send(state_, "echo", "still here").ok());
    ASSERT_TRUE(sink_.wait_for_event("mcp-line", "echo"));
    kill_all_mcp(state_);
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(blocked.get().message(), "Il processo si è chiuso.");
    auto servers = state_.servers.lock();
    EXPECT_TRUE((*servers)->empty());
}

// With the state poisoned a start is refused and its server stopped at once; send fails;
// stop and the exit clean-up do nothing.
TEST_F(McpServers, PoisonedStateRefusesAndLeavesNothing) {
    state_.servers.poison_for_test();
    auto started = mcp_start(state_, sink_, {.id = "q", .command = "sleep", .args = {"60"}, .env = marker_env_});
    EXPECT_EQ(started.message(), kPoisonedLock);
    EXPECT_TRUE(sink_.wait_for_event("mcp-exit", "q"));
    EXPECT_EQ(mcp_send(state_, "q", "x").message(), kPoisonedLock);
    mcp_stop(state_, "q");
    kill_all_mcp(state_);
}

}  // namespace
}  // namespace pelmora
