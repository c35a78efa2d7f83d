#include "proc/spawn.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "proc/child_watch.h"
#include "proc/process_group.h"

namespace pelmora {
namespace {

struct Finished {
    std::string out;
    std::string err;
    int status = 0;
};

std::string read_to_end(UniqueFd& fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, n);
    return text;
}

Finished run_to_end(SpawnOptions options) {
    auto child = spawn_child(options);
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.message());
    if (!child.ok()) return {};
    Finished done;
    std::thread err_reader([&] { done.err = read_to_end(child->stderr_fd); });
    done.out = read_to_end(child->stdout_fd);
    err_reader.join();
    ::waitpid(child->pid, &done.status, 0);
    return done;
}

// The child leads its own group, sees end of input at once and holds only its three streams,
// even though this process has other descriptors open without close-on-exec.
TEST(SpawnChild, IsolatesTheChild) {
    int leaked = ::dup(2);  // no O_CLOEXEC on purpose
    auto done = run_to_end({.argv = {"/bin/sh", "-c", "cat; echo \"$$ $(ps -o pgid= -p $$)\"; ls /proc/self/fd"}});
    ::close(leaked);
    std::istringstream out(done.out);
    std::string pid, pgid;
    out >> pid >> pgid;
    EXPECT_EQ(pid, pgid);
    std::vector<std::string> fds;
    for (std::string fd; out >> fd;) fds.push_back(fd);
    // ls itself holds one more descriptor for the folder it lists.
    EXPECT_EQ(fds.size(), 4u) << done.out;
    EXPECT_EQ(fds[0], "0");
    EXPECT_EQ(fds[2], "2");
}

// Ignored and blocked signals of this program do not reach the child: an interrupt it sends
// itself ends it.
TEST(SpawnChild, ResetsSignalDispositions) {
    auto previous = ::signal(SIGINT, SIG_IGN);
    auto done = run_to_end({.argv = {"/bin/sh", "-c", "kill -INT $$; echo survived"}});
    ::signal(SIGINT, previous);
    EXPECT_TRUE(WIFSIGNALED(done.status));
    EXPECT_EQ(WTERMSIG(done.status), SIGINT);
    EXPECT_EQ(done.out, "");
}

TEST(SpawnChild, SetsFolderAndEnvironment) {
    auto done = run_to_end({.argv = {"sh", "-c", "pwd; echo \"$EXTRA\"; echo \"$HOME\""},
                            .cwd = "/usr",
                            .env = {{"EXTRA", "a b"}, {"HOME", "/elsewhere"}}});
    EXPECT_EQ(done.out, "/usr\na b\n/elsewhere\n");
}

TEST(SpawnChild, ReportsStartFailuresAsSystemErrors) {
    struct Case {
        SpawnOptions options;
        std::string message;
    } cases[] = {
        {{.argv = {"no-such-program-here"}}, "No such file or directory (os error 2)"},
        {{.argv = {"/bin/true"}, .cwd = "/no/such/folder"}, "No such file or directory (os error 2)"},
        {{.argv = {"/usr"}}, "Permission denied (os error 13)"},
        {{.argv = {"/bin/echo", std::string("a\0b", 3)}}, "nul byte found in provided data"},
    };
    for (auto& c : cases) {
        auto child = spawn_child(c.options);
        ASSERT_FALSE(child.ok());
        EXPECT_EQ(child.message(), c.message);
    }
}

// Children are forked by one long-lived thread, so the end of the thread that asked for a
// child does not fire the child's death signal.
TEST(SpawnChild, OutlivesTheThreadThatAskedForIt) {
    pid_t pid = -1;
    std::thread([&] {
        auto child = spawn_child({.argv = {"/bin/sleep", "30"}, .stdout_mode = StdioMode::Null,
                                  .stderr_mode = StdioMode::Null});
        ASSERT_TRUE(child.ok());
        pid = child->pid;
    }).join();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the child ended with the asking thread";
    kill_process_tree(pid);
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
}

// Run in a helper copy of this program (see DiesWithItsParent): starts a long sleep, prints
// its pid and ends the program abruptly.
TEST(SpawnChild, HelperStartsSleeperAndExits) {
    if (!std::getenv("PELMORA_SPAWN_HELPER")) GTEST_SKIP() << "helper for DiesWithItsParent";
    auto child = spawn_child({.argv = {"/bin/sleep", "60"}, .stdout_mode = StdioMode::Null,
                              .stderr_mode = StdioMode::Null});
    ASSERT_TRUE(child.ok());
    std::printf("pid %d\n", child->pid);
    std::fflush(stdout);
    ::_exit(0);
}

// A child of a program that ends without any clean-up is killed by its death signal.
TEST(SpawnChild, DiesWithItsParent) {
    std::string marker = testing::unique_marker();
    auto helper = spawn_child({.argv = {"/proc/self/exe", "--gtest_filter=SpawnChild.HelperStartsSleeperAndExits"},
                               .env = {{"PELMORA_SPAWN_HELPER", "1"}, {marker.substr(0, marker.find('=')),
                                                                      marker.substr(marker.find('=') + 1)}}});
    ASSERT_TRUE(helper.ok());
    std::string out = read_to_end(helper->stdout_fd);
    int status;
    ::waitpid(helper->pid, &status, 0);
    ASSERT_NE(out.find("pid "), std::string::npos) << out;
    EXPECT_EQ(testing::wait_for_no_marked_processes(marker), 0);
}

// The kill reaches every process of the child's group, not only the child.
TEST(KillProcessTree, EndsTheWholeGroup) {
    std::string marker = testing::unique_marker();
    auto eq = marker.find('=');
    auto child = spawn_child({.argv = {"/bin/sh", "-c", "sleep 60 & sleep 60 & echo up; wait"},
                              .env = {{marker.substr(0, eq), marker.substr(eq + 1)}}});
    ASSERT_TRUE(child.ok());
    char c;
    ASSERT_EQ(::read(child->stdout_fd.get(), &c, 1), 1);
    EXPECT_EQ(testing::wait_for_marked_processes(marker, 3), 3);
    kill_process_tree(child->pid);
    int status;
    ::waitpid(child->pid, &status, 0);
    EXPECT_EQ(testing::wait_for_no_marked_processes(marker), 0);
}

// Discarding a handle that still holds the group kills it; after kill() nothing more happens
// on discard.
TEST(ChildJob, KillsOnDiscardUnlessAlreadyKilled) {
    auto child = spawn_child({.argv = {"/bin/sleep", "60"}});
    ASSERT_TRUE(child.ok());
    {
        ChildJob job(child->pid);
        EXPECT_TRUE(job.has_job());
    }
    int status;
    ::waitpid(child->pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    ChildJob job(-1);
    EXPECT_FALSE(job.has_job());
    job.kill();  // no process: nothing is signalled
}

}  // namespace
}  // namespace pelmora
