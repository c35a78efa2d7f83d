#include "run/cmd.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/utf8.h"
#include "proc/child_watch.h"
#include "proc/console_text.h"
#include "support/recording_sink.h"

namespace pelmora {
namespace {

using testing::RecordingSink;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class CmdRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Every child started by this test carries the marker, so leftovers can be counted.
        marker_ = testing::unique_marker();
        auto eq = marker_.find('=');
        ::setenv(marker_.substr(0, eq).c_str(), marker_.substr(eq + 1).c_str(), 1);
        root_ = fs::temp_directory_path() / ("cmd-test-" + std::to_string(::getpid()));
        fs::create_directories(root_);
    }
    void TearDown() override {
        kill_all_cmds(state_);
        EXPECT_EQ(testing::wait_for_no_marked_processes(marker_), 0) << "a child of the test was left running";
        ::unsetenv(marker_.substr(0, marker_.find('=')).c_str());
        fs::remove_all(root_);
    }

    void run(const std::string& id, const std::string& command) {
        auto started = cmd_run(state_, sink_, id, root_.string(), command);
        ASSERT_TRUE(started.ok()) << started.message();
    }
    Json exit_code_of(const std::string& id) {
        EXPECT_TRUE(sink_.wait_for_event("cmd-exit", id));
        for (auto& e : sink_.events_of(id)) {
            if (e.name == "cmd-exit") return e.payload["code"];
        }
        return "missing";
    }
    bool recorded(const std::string& id) {
        auto runs = state_.runs.lock();
        return (*runs)->contains(id);
    }

    std::string marker_;
    fs::path root_;
    CmdState state_;
    RecordingSink& sink_ = testing::lasting_sink();
};

// Lines lose every CR and LF at their end (inner CRs stay), empty lines and an unterminated
// last line count, each stream is labelled, and "cmd-exit" comes last with the exit code.
TEST_F(CmdRun, StreamsLinesThenExit) {
    run("a", R"(printf 'a\r\n\r\nb\r\r\nprogress 1\rprogress 2\nlast'; printf 'oops\n' >&2; exit 3)");
    EXPECT_EQ(exit_code_of("a"), 3);
    EXPECT_EQ(sink_.lines("cmd-output", "a", "stdout"),
              (std::vector<std::string>{"a", "", "b", "progress 1\rprogress 2", "last"}));
    EXPECT_EQ(sink_.lines("cmd-output", "a", "stderr"), (std::vector<std::string>{"oops"}));
    auto events = sink_.events_of("a");
    EXPECT_EQ(events.back().name, "cmd-exit");
    EXPECT_EQ(events.back().payload, (Json{{"id", "a"}, {"code", 3}}));
    EXPECT_EQ(events.front().name, "cmd-output");
    EXPECT_TRUE(std::ranges::count(events, Json{{"id", "a"}, {"stream", "stdout"}, {"line", "a"}},
                                   &testing::RecordedEvent::payload) == 1);
    EXPECT_FALSE(recorded("a"));
}

// Each line is decoded on its own: a line that is not UTF-8 is read in the single-byte
// console charset (Windows-1252 unless the locale names another), the next as UTF-8 again.
TEST_F(CmdRun, DecodesEachLineOnItsOwn) {
    run("d", R"(printf '\212\n\303\250\n')");
    EXPECT_EQ(exit_code_of("d"), 0);
    EXPECT_EQ(sink_.lines("cmd-output", "d"), (std::vector<std::string>{decode_console_output("\x8A"), "\xC3\xA8"}));
}

// Exit statuses: codes as given, a signal as 128 + its number; input is at its end at once; a
// missing program is the shell's own complaint and code.
TEST_F(CmdRun, ReportsExitStatuses) {
    struct Case {
        const char* command;
        int code;
    } cases[] = {{"exit 0", 0},
                 {"exit 255", 255},
                 {"kill -TERM $$", 128 + SIGTERM},
                 {"cat; exit 7", 7},
                 {"no-such-command-here", 127}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string id = "s" + std::to_string(i);
        run(id, cases[i].command);
        EXPECT_EQ(exit_code_of(id), cases[i].code) << cases[i].command;
    }
    EXPECT_EQ(sink_.lines("cmd-output", "s4", "stderr").size(), 1u);
}

// The line is read by bash, the grammar the approval guard reads, with no start-up file and no
// alias expansion: $'…' is one quoted word and an alias defined on an earlier line stays a plain
// name (dash, Debian's /bin/sh, would run the "echo ran" below and expand the alias).
TEST_F(CmdRun, ReadsTheLineAsBashWithoutAliases) {
    struct Case {
        const char* command;
        std::vector<std::string> out;
    } cases[] = {
        {R"(echo $'a\' ; echo ran ; echo ' #')", {"a' ; echo ran ; echo "}},
        {"alias x='echo aliased'\nx 2>/dev/null || echo no-alias", {"no-alias"}},
        {"echo ${BASH_VERSION:+bash}", {"bash"}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string id = "b" + std::to_string(i);
        run(id, cases[i].command);
        EXPECT_EQ(exit_code_of(id), 0) << cases[i].command;
        EXPECT_EQ(sink_.lines("cmd-output", id, "stdout"), cases[i].out) << cases[i].command;
    }
}

// What this program inherits brings neither a start-up file nor alias expansion back: bash
// reads BASH_ENV even with --norc, and takes options from BASHOPTS or POSIXLY_CORRECT.
TEST_F(CmdRun, InheritedShellVariablesChangeNothing) {
    std::ofstream(root_ / "rc") << "echo from-start-up-file\n";
    const std::pair<const char*, std::string> vars[] = {
        {"BASH_ENV", (root_ / "rc").string()}, {"BASHOPTS", "expand_aliases"}, {"POSIXLY_CORRECT", "1"}};
    for (const auto& [name, value] : vars) ::setenv(name, value.c_str(), 1);
    run("inherit", "alias x='echo aliased'\nx 2>/dev/null || echo no-alias");
    for (const auto& [name, value] : vars) ::unsetenv(name);
    EXPECT_EQ(exit_code_of("inherit"), 0);
    EXPECT_EQ(sink_.lines("cmd-output", "inherit", "stderr"), std::vector<std::string>{});
    EXPECT_EQ(sink_.lines("cmd-output", "inherit", "stdout"), (std::vector<std::string>{"no-alias"}));
}

// The folder is canonicalised; one that does not exist fails with the root as given and
// starts nothing.
TEST_F(CmdRun, RunsInTheCanonicalFolder) {
    fs::create_directories(root_ / "sub");
    auto started = cmd_run(state_, sink_, "p", (root_ / "sub" / ".." / "." / "sub/").string(), "pwd");
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(exit_code_of("p"), 0);
    EXPECT_EQ(sink_.lines("cmd-output", "p"), (std::vector<std::string>{fs::canonical(root_ / "sub").string()}));

    std::string missing = (root_ / "missing" / "..").string();
    auto failed = cmd_run(state_, sink_, "m", missing, "echo no");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.message(), "Cartella non trovata (" + missing + "): No such file or directory (os error 2)");
    EXPECT_FALSE(recorded("m"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(sink_.events_of("m").empty());
}

// A child left running with the command's output keeps the run alive: its lines still arrive
// under the id and "cmd-exit" waits for it.
TEST_F(CmdRun, WaitsForAChildHoldingTheOutput) {
    run("bg", "(sleep 0.3; echo late; sleep 0.2; echo slow >&2) & echo early");
    EXPECT_EQ(exit_code_of("bg"), 0);
    EXPECT_EQ(sink_.lines("cmd-output", "bg", "stdout"), (std::vector<std::string>{"early", "late"}));
    EXPECT_EQ(sink_.lines("cmd-output", "bg", "stderr"), (std::vector<std::string>{"slow"}));
    EXPECT_EQ(sink_.events_of("bg").back().name, "cmd-exit");
}

TEST_F(CmdRun, DeliversManyLinesInOrder) {
    run("many", "seq 1 100000");
    EXPECT_EQ(exit_code_of("many"), 0);
    auto lines = sink_.lines("cmd-output", "many");
    ASSERT_EQ(lines.size(), 100000u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != std::to_string(i + 1)) FAIL() << "line " << i << " is " << lines[i];
    }
    EXPECT_EQ(sink_.events_of("many").back().name, "cmd-exit");
    EXPECT_GT(sink_.whole_blocks("many"), 0u);
}

// Output that needs its lines cut (a carriage return to take off, a NUL, bytes that are not
// UTF-8, an unfinished last line) is never handed over whole; its lines come as they should.
TEST_F(CmdRun, OnlyBlocksOfPlainLinesGoWhole) {
    struct Case {
        const char* command;
        std::vector<std::string> lines;
    };
    // The program's printf, not the shell's: it writes its output in one go, so each case
    // reaches the reader as one block (the shell's own printf may split it at the NUL).
    const Case cases[] = {
        {R"(/usr/bin/printf 'a\r\nb\n')", {"a", "b"}},
        {R"(/usr/bin/printf 'a\0b\nc\n')", {std::string("a\0b", 3), "c"}},
        {R"(/usr/bin/printf '\303\250\n\377\n')", {"\xC3\xA8", decode_console_output("\xFF")}},
        {R"(/usr/bin/printf 'solo')", {"solo"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string id = "cut" + std::to_string(n++);
        run(id, c.command);
        EXPECT_EQ(exit_code_of(id), 0);
        EXPECT_EQ(sink_.lines("cmd-output", id), c.lines) << c.command;
        EXPECT_EQ(sink_.whole_blocks(id), 0u) << c.command;
    }
}

// One stream stopped in the middle of a line never holds up the other: the child writes far
// more than a pipe holds on stderr after an unfinished stdout line, and everything arrives.
TEST_F(CmdRun, AnUnfinishedLineDoesNotHoldTheOtherStream) {
    run("mid", "printf half; seq 1 50000 >&2; echo ' done'");
    EXPECT_EQ(exit_code_of("mid"), 0);
    EXPECT_EQ(sink_.lines("cmd-output", "mid", "stdout"), (std::vector<std::string>{"half done"}));
    auto errors = sink_.lines("cmd-output", "mid", "stderr");
    ASSERT_EQ(errors.size(), 50000u);
    EXPECT_EQ(errors.back(), "50000");
}

// Output that never ends a line is handed over in pieces of at most `kCmdLineMaxBytes`, each
// cut between whole characters, so a command printing without line feeds cannot grow the
// reader without bound; together the pieces are the output unchanged.
TEST_F(CmdRun, AnEndlessLineComesInBoundedPieces) {
    const std::size_t total = 2 * kCmdLineMaxBytes + 12345;
    run("wide", "printf a; head -c " + std::to_string(total) +
                    " /dev/zero | tr '\\0' x; printf '\\303\\250%.0s' $(seq 1 700000); echo");
    EXPECT_EQ(exit_code_of("wide"), 0);
    auto pieces = sink_.lines("cmd-output", "wide");
    ASSERT_GE(pieces.size(), 4u);
    std::string joined;
    for (const auto& piece : pieces) {
        EXPECT_LE(piece.size(), kCmdLineMaxBytes);
        EXPECT_TRUE(is_valid_utf8(piece));
        joined += piece;
    }
    std::string expected = "a" + std::string(total, 'x');
    for (int i = 0; i < 700000; ++i) expected += "\xC3\xA8";
    EXPECT_EQ(joined, expected);
}

// The kill ends the whole tree, right after the start and again before the exit; unknown ids
// do nothing.
TEST_F(CmdRun, KillEndsTheTree) {
    run("k", "sleep 60 & sleep 60 & echo up; wait");
    ASSERT_TRUE(cmd_kill(state_, "k").ok());
    ASSERT_TRUE(cmd_kill(state_, "k").ok());
    EXPECT_EQ(exit_code_of("k"), 128 + SIGKILL);
    EXPECT_EQ(testing::wait_for_no_marked_processes(marker_), 0);
    EXPECT_TRUE(cmd_kill(state_, "k").ok());
    EXPECT_TRUE(cmd_kill(state_, "never-started").ok());
}

// The kill follows parentage: a descendant that made its own session (and so left the
// group) ends too, and "cmd-exit" follows at once although it held the output.
TEST_F(CmdRun, KillEndsDescendantsThatLeftTheGroup) {
    run("ss", "setsid sleep 60 & setsid sh -c 'sleep 61 & sleep 62' & echo up; wait");
    ASSERT_TRUE(sink_.wait_for_event("cmd-output", "ss"));
    EXPECT_GE(testing::wait_for_at_least_marked(marker_, 5), 5);
    ASSERT_TRUE(cmd_kill(state_, "ss").ok());
    EXPECT_TRUE(sink_.wait_for_event("cmd-exit", "ss"));
    EXPECT_EQ(testing::wait_for_no_marked_processes(marker_), 0);
}

// Run in a helper copy of this program (see RunsEndWithTheProgram): starts commands whose
// children outlive their shells, some in sessions of their own, then ends without clean-up.
TEST_F(CmdRun, HelperStartsRunsAndEndsAbruptly) {
    const char* parent_marker = std::getenv("PELMORA_CMD_HELPER");
    if (!parent_marker) GTEST_SKIP() << "helper for RunsEndWithTheProgram";
    ::unsetenv(marker_.substr(0, marker_.find('=')).c_str());
    marker_ = parent_marker;
    ::setenv(marker_.substr(0, marker_.find('=')).c_str(), marker_.substr(marker_.find('=') + 1).c_str(), 1);
    run("h1", "sleep 60 & setsid sleep 60 & echo up");
    run("h2", "(setsid sh -c 'sleep 60 & sleep 60' &) ; sleep 60");
    ASSERT_TRUE(sink_.wait_for_event("cmd-output", "h1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("running %d\n", testing::count_marked_processes(marker_));
    std::fflush(stdout);
    ::_exit(0);
}

// Whatever way the program ends, every process of every run ends with it.
TEST_F(CmdRun, RunsEndWithTheProgram) {
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=CmdRun.HelperStartsRunsAndEndsAbruptly";
    char* argv[] = {self.data(), filter.data(), nullptr};
    std::string helper_env = "PELMORA_CMD_HELPER=" + marker_;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(helper_env.data());
    envp.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status;
    ::waitpid(pid, &status, 0);
    // The helper ended without its clean-up: its folder is ours to remove.
    fs::remove_all(fs::temp_directory_path() / ("cmd-test-" + std::to_string(pid)));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(testing::wait_for_no_marked_processes(marker_), 0);
    testing::kill_marked_processes(marker_);  // so that nothing outlives the test
}

// An id reused while its earlier run is ending stays with the newer run: the earlier run's end
// does not take the entry, so the newer run can still be killed.
TEST_F(CmdRun, ReusedIdStaysWithTheNewerRun) {
    run("x", "sleep 0.2");
    run("x", "sleep 60");
    ASSERT_TRUE(sink_.wait_for_event("cmd-exit", "x"));
    EXPECT_TRUE(recorded("x"));
    ASSERT_TRUE(cmd_kill(state_, "x").ok());
    ASSERT_TRUE(sink_.wait_for_count("cmd-exit", "x", 2));
    EXPECT_FALSE(recorded("x"));
}

TEST_F(CmdRun, KillAllEndsEveryRun) {
    for (const char* id : {"r1", "r2", "r3"}) run(id, "sleep 60 & sleep 60");
    kill_all_cmds(state_);
    for (const char* id : {"r1", "r2", "r3"}) EXPECT_TRUE(sink_.wait_for_event("cmd-exit", id)) << id;
    EXPECT_EQ(testing::wait_for_no_marked_processes(marker_), 0);
}

// With the state poisoned, a run is refused and nothing is left running; kill fails; the
// exit clean-up does nothing.
TEST_F(CmdRun, PoisonedStateRefusesAndLeavesNothing) {
    state_.runs.poison_for_test();
    auto started = cmd_run(state_, sink_, "z", root_.string(), "sleep 60");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.message(), kPoisonedLock);
    EXPECT_EQ(cmd_kill(state_, "z").message(), kPoisonedLock);
    kill_all_cmds(state_);
    EXPECT_EQ(testing::wait_for_no_marked_processes(marker_), 0);
    EXPECT_TRUE(sink_.events_of("z").empty());
}

// Bursts of runs started at once leave no descriptor behind, however their starts and ends
// interleave: counted once the runs of a burst have all said "cmd-exit".
TEST_F(CmdRun, ConcurrentBurstsLeaveNoDescriptor) {
    auto open_fds = [] {
        std::size_t count = 0;
        for ([[maybe_unused]] auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
        return count;
    };
    auto burst = [&](int round) {
        std::vector<std::thread> starts;
        for (int i = 0; i < 50; ++i) {
            starts.emplace_back(
                [&, i] { run("burst" + std::to_string(round) + "-" + std::to_string(i), i % 2 ? "echo hi" : "true"); });
        }
        for (auto& start : starts) start.join();
        for (int i = 0; i < 50; ++i) exit_code_of("burst" + std::to_string(round) + "-" + std::to_string(i));
        // The last reader ends just after its "cmd-exit": wait until every run has left the state.
        auto left = [&] {
            auto runs = state_.runs.lock();
            return (*runs)->size();
        };
        for (int i = 0; i < 200 && left() > 0; ++i) std::this_thread::sleep_for(10ms);
    };
    burst(0);  // the first starts make what lasts (the keeper, its ready supervisor)
    std::this_thread::sleep_for(200ms);
    std::size_t before = open_fds();
    for (int round = 1; round <= 5; ++round) burst(round);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(open_fds(), before);
}

}  // namespace
}  // namespace pelmora
