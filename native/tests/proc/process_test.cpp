#include "proc/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "proc/child_env.h"
#include "proc/child_watch.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;

struct Finished {
    std::string out;
    std::string err;
    ExitStatus status;
};

std::string read_to_end(UniqueFd& fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, n);
    return text;
}

Finished run_to_end(ProcessOptions options) {
    auto child = Process::start(options);
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.message());
    if (!child.ok()) return {};
    Finished done;
    std::thread err_reader([&] { done.err = read_to_end(child->stderr_fd); });
    done.out = read_to_end(child->stdout_fd);
    err_reader.join();
    done.status = child->wait().value_or(ExitStatus{.code = -1});
    return done;
}

// Every child started by a test carries a marker, so leftovers can be counted and ended.
class Marked : public ::testing::Test {
protected:
    void SetUp() override {
        marker_ = testing::unique_marker();
        eq_ = marker_.find('=');
    }
    void TearDown() override { testing::kill_marked_processes(marker_); }
    std::map<std::string, std::string> env() const { return {{marker_.substr(0, eq_), marker_.substr(eq_ + 1)}}; }

    std::string marker_;
    std::size_t eq_ = 0;
};

// The child leads its own group (or session), sees end of input at once and holds only its
// three streams, even though this process has other descriptors open without close-on-exec.
TEST(ProcessStart, IsolatesTheChild) {
    int leaked = ::dup(2);  // no O_CLOEXEC on purpose
    auto done = run_to_end(
        {.argv = {"/bin/sh", "-c", "cat; echo \"$$ $(ps -o pgid= -p $$) $(ps -o sid= -p $$)\"; ls /proc/self/fd"}});
    auto session =
        run_to_end({.argv = {"/bin/sh", "-c", "echo \"$$ $(ps -o sid= -p $$)\""}, .group = ProcessGroup::NewSession});
    ::close(leaked);
    std::istringstream out(done.out);
    std::string pid, pgid, sid;
    out >> pid >> pgid >> sid;
    EXPECT_EQ(pid, pgid);
    EXPECT_NE(pid, sid);
    std::vector<std::string> fds;
    for (std::string fd; out >> fd;) fds.push_back(fd);
    // ls itself holds one more descriptor for the folder it lists.
    EXPECT_EQ(fds.size(), 4u) << done.out;
    std::istringstream in_session(session.out);
    in_session >> pid >> sid;
    EXPECT_EQ(pid, sid);
}

// Ignored and blocked signals of this program do not reach the child: an interrupt, a hang-up
// or a broken pipe it sends itself ends it.
TEST(ProcessStart, ResetsSignalDispositions) {
    for (int sig : {SIGINT, SIGHUP, SIGPIPE}) {
        auto previous = ::signal(sig, SIG_IGN);
        std::string command = "kill -" + std::to_string(sig) + " $$; echo survived";
        auto done = run_to_end({.argv = {"/bin/sh", "-c", command}});
        ::signal(sig, previous);
        EXPECT_EQ(done.status.signal, sig);
        EXPECT_EQ(done.status.shell_code(), 128 + sig);
        EXPECT_EQ(done.out, "");
    }
}

// Folder, added variables, extra descriptors; variables this program set for itself alone
// are not passed on.
TEST(ProcessStart, SetsFolderEnvironmentAndDescriptors) {
    set_program_only_env("PELMORA_TEST_OWN_ONLY", "ours");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    auto child = Process::start(
        {.argv = {"sh", "-c",
                  "pwd; echo \"$EXTRA\"; echo \"$HOME\"; echo \"${PELMORA_TEST_OWN_ONLY-unset}\"; echo side >&5"},
         .cwd = "/usr",
         .env = {{"EXTRA", "a b"}, {"HOME", "/elsewhere"}},
         .extra_fds = {{5, write_end.get()}}});
    ASSERT_TRUE(child.ok()) << child.message();
    write_end.reset();
    EXPECT_EQ(read_to_end(child->stdout_fd), "/usr\na b\n/elsewhere\nunset\n");
    EXPECT_EQ(read_to_end(read_end), "side\n");
    EXPECT_EQ(child->wait()->shell_code(), 0);
    EXPECT_EQ(child->wait()->shell_code(), 0) << "a second wait gives the same status";
    EXPECT_STREQ(std::getenv("PELMORA_TEST_OWN_ONLY"), "ours");
}

TEST(ProcessStart, ReportsStartFailuresAsSystemErrors) {
    struct Case {
        ProcessOptions options;
        std::string message;
    } cases[] = {
        {{.argv = {"no-such-program-here"}}, "No such file or directory (os error 2)"},
        {{.argv = {"/bin/true"}, .cwd = "/no/such/folder"}, "No such file or directory (os error 2)"},
        {{.argv = {"/usr"}}, "Permission denied (os error 13)"},
        {{.argv = {"/bin/echo", std::string("a\0b", 3)}}, "nul byte found in provided data"},
        {{.argv = {}}, "Invalid argument (os error 22)"},
    };
    for (auto& c : cases) {
        auto child = Process::start(c.options);
        ASSERT_FALSE(child.ok());
        EXPECT_EQ(child.message(), c.message);
    }
}

// Starts from many threads at once each get their own child, output, exit code and start
// error: nothing of one start leaks into another.
TEST(ProcessStart, ConcurrentStartsStayApart) {
    constexpr int kStarts = 24;
    std::vector<std::string> seen(kStarts);
    std::vector<std::thread> starters;
    for (int i = 0; i < kStarts; ++i) {
        starters.emplace_back([&, i] {
            if (i % 4 == 3) {
                auto failed =
                    Process::start({.argv = {i % 8 == 3 ? "no-such-program-here" : "/bin/true"},
                                    .cwd = i % 8 == 3 ? std::nullopt : std::optional<std::string>("/no/such")});
                seen[i] = failed.ok() ? "started" : failed.message();
                return;
            }
            std::string word = "w" + std::to_string(i);
            auto done = run_to_end({.argv = {"/bin/sh", "-c", "echo " + word + "; exit " + std::to_string(i % 7)}});
            seen[i] = done.out + std::to_string(done.status.shell_code());
        });
    }
    for (auto& t : starters) t.join();
    for (int i = 0; i < kStarts; ++i) {
        std::string expected = i % 4 == 3 ? "No such file or directory (os error 2)"
                                          : "w" + std::to_string(i) + "\n" + std::to_string(i % 7);
        EXPECT_EQ(seen[i], expected) << "start " << i;
    }
}

// A child lives as long as its owner, whichever thread started it.
TEST_F(Marked, OutlivesTheThreadThatStartedIt) {
    Process kept;
    std::thread([&] {
        auto child = Process::start({.argv = {"/bin/sleep", "30"},
                                     .env = env(),
                                     .stdout_mode = StdioMode::Null,
                                     .stderr_mode = StdioMode::Null});
        ASSERT_TRUE(child.ok());
        kept = std::move(child).value();
    }).join();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(kept.wait_for(0ms)) << "the child ended with the thread that started it";
    EXPECT_EQ(testing::count_marked_processes(marker_), 1);
}

// The tree kill follows parentage: members in other groups and sessions, and orphans whose
// parent already ended, all go; the child's status still arrives. Discarding the owner does
// the same.
TEST_F(Marked, KillTreeEndsEveryDescendant) {
    const char* tree = "sleep 60 & setsid sleep 60 & (setsid sh -c 'sleep 60 & sleep 60' &); echo up; wait";
    for (bool by_discard : {false, true}) {
        auto child = Process::start({.argv = {"/bin/sh", "-c", tree}, .env = env()});
        ASSERT_TRUE(child.ok());
        char c;
        ASSERT_EQ(::read(child->stdout_fd.get(), &c, 1), 1);
        EXPECT_GE(testing::wait_for_at_least_marked(marker_, 5), 5);
        if (by_discard) {
            *child = Process();
        } else {
            child->kill_tree();
            EXPECT_EQ(child->wait()->signal, SIGKILL);
        }
        EXPECT_EQ(testing::wait_for_no_marked_processes(marker_), 0) << "by discard: " << by_discard;
    }
}

// Released after its end, what a child left running goes on until it ends by itself (long
// enough to be seen after the release on a busy machine).
TEST_F(Marked, ReleasedLeftoversRunOn) {
    auto child = Process::start({.argv = {"/bin/sh", "-c", "sleep 3 &"}, .env = env(), .stdout_mode = StdioMode::Null});
    ASSERT_TRUE(child.ok());
    EXPECT_EQ(child->wait()->code, 0);
    child->release();
    *child = Process();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(testing::count_marked_processes(marker_), 1);
    EXPECT_EQ(testing::wait_for_no_marked_processes(marker_), 0);
}

// A child that must end politely gets its signal first when its owner goes away.
TEST_F(Marked, PoliteEndWhenAsked) {
    auto child = Process::start(
        {.argv = {"/bin/sh", "-c", "trap 'echo term; exit 0' TERM; echo up; while :; do sleep 0.05; done"},
         .env = env(),
         .term_signal = SIGTERM,
         .term_grace = 2s});
    ASSERT_TRUE(child.ok());
    char c;
    ASSERT_EQ(::read(child->stdout_fd.get(), &c, 1), 1);
    UniqueFd out = std::move(child->stdout_fd);
    *child = Process();
    std::string rest = read_to_end(out);
    EXPECT_NE(rest.find("term"), std::string::npos) << rest;
    EXPECT_EQ(testing::wait_for_no_marked_processes(marker_), 0);
}

// Run in a helper copy of this program (see TreesEndWithTheProgram): starts trees, prints and
// ends abruptly (no owner's destructor runs).
TEST(ProcessStart, HelperStartsTreesAndDies) {
    const char* marker = std::getenv("PELMORA_PROC_HELPER");
    if (!marker) GTEST_SKIP() << "helper for TreesEndWithTheProgram";
    std::string m = marker;
    std::map<std::string, std::string> env{{m.substr(0, m.find('=')), m.substr(m.find('=') + 1)}};
    std::vector<Process> kept;
    for (int i = 0; i < 3; ++i) {
        auto child = Process::start({.argv = {"/bin/sh", "-c", "sleep 60 & setsid sleep 60 & exec sleep 60"},
                                     .env = env,
                                     .stdout_mode = StdioMode::Null,
                                     .stderr_mode = StdioMode::Null});
        ASSERT_TRUE(child.ok());
        kept.push_back(std::move(child).value());
    }
    testing::wait_for_at_least_marked(m, 9);
    ::kill(::getpid(), std::atoi(std::getenv("PELMORA_PROC_HELPER_SIGNAL")));
}

// However the program ends — a clean exit without clean-up, SIGKILL, a crash — every tree it
// started ends.
TEST_F(Marked, TreesEndWithTheProgram) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (int sig : {SIGKILL, SIGSEGV, SIGTERM}) {
        std::string filter = "--gtest_filter=ProcessStart.HelperStartsTreesAndDies";
        char* argv[] = {self.data(), filter.data(), nullptr};
        std::string helper = "PELMORA_PROC_HELPER=" + marker_;
        std::string helper_signal = "PELMORA_PROC_HELPER_SIGNAL=" + std::to_string(sig);
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        envp.push_back(helper.data());
        envp.push_back(helper_signal.data());
        envp.push_back(nullptr);
        pid_t pid;
        ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        int status;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(testing::wait_for_no_marked_processes(marker_), 0) << "signal " << sig;
        testing::kill_marked_processes(marker_);
    }
}

}  // namespace
}  // namespace pelmora
