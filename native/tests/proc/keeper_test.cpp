// The process keeper killed behind the program's back: its spare takes over and a new spare
// is made; a supervisor held ready is made again; with every keeper gone a start says why it
// cannot run, at once.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "proc/child_watch.h"
#include "proc/keeper.h"
#include "proc/process.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;

// Live processes named `comm` (zombies left out) whose parent is `parent`.
std::vector<pid_t> named_below(pid_t parent, const std::string& wanted) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = testing::read_proc_file(entry.path() / "stat");
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        std::string comm = stat.substr(open + 1, close - open - 1);
        char state = stat[close + 2];
        pid_t ppid = std::atoi(stat.c_str() + close + 4);
        if (comm == wanted && state != 'Z' && ppid == parent) found.push_back(std::atoi(name.c_str()));
    }
    return found;
}

std::vector<pid_t> keepers_below(pid_t parent) { return named_below(parent, "pelmora-keeper"); }

// The one keeper below `parent`, waited for a moment (a spare is forked just after a start).
pid_t keeper_below(pid_t parent) {
    for (int i = 0; i < 200; ++i) {
        auto found = keepers_below(parent);
        if (found.size() == 1) return found.front();
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

void kill_and_wait(pid_t pid) {
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) {
        std::string stat = testing::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return;
        std::this_thread::sleep_for(10ms);
    }
}

// The output of `echo` started now, or the start's error.
std::string echo(const std::string& word) {
    auto child = Process::start({.argv = {"/bin/echo", word}, .stderr_mode = StdioMode::Null});
    if (!child.ok()) return "error: " + child.message();
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(child->stdout_fd.get(), buf, sizeof buf)) > 0) out.append(buf, n);
    child->wait();
    return out;
}

// Each case runs in a fresh copy of this program (the keeper is one per process), as the test
// `Keeper.<helper>`, which does nothing unless asked for.
void run_in_fresh_process(const std::string& helper) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=Keeper." + helper;
    char* argv[] = {self.data(), filter.data(), nullptr};
    std::string asked = "PELMORA_KEEPER_HELPER=" + helper;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(asked.data());
    envp.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << helper << " ended with " << status;
}

bool asked_for(const char* helper) {
    const char* asked = std::getenv("PELMORA_KEEPER_HELPER");
    return asked && std::string(asked) == helper;
}

TEST(Keeper, HelperKeeperKilledTwice) {
    if (!asked_for("HelperKeeperKilledTwice")) GTEST_SKIP() << "run by IsReplacedByItsSpareWhenKilled";
    start_process_keeper();
    ASSERT_EQ(echo("uno"), "uno\n");
    pid_t keeper = keeper_below(::getpid());
    ASSERT_GT(keeper, 0);
    pid_t spare = keeper_below(keeper);
    ASSERT_GT(spare, 0);

    // Killed once, twice: each time the spare takes over and forks the next spare.
    kill_and_wait(keeper);
    EXPECT_EQ(echo("due"), "due\n");
    pid_t next_spare = keeper_below(spare);
    ASSERT_GT(next_spare, 0);
    kill_and_wait(spare);
    EXPECT_EQ(echo("tre"), "tre\n");
    EXPECT_GT(keeper_below(next_spare), 0);
}

TEST(Keeper, IsReplacedByItsSpareWhenKilled) { run_in_fresh_process("HelperKeeperKilledTwice"); }

TEST(Keeper, HelperSpareKilledAlone) {
    if (!asked_for("HelperSpareKilledAlone")) GTEST_SKIP() << "run by ASpareKilledAloneIsMadeAgain";
    start_process_keeper();
    ASSERT_EQ(echo("uno"), "uno\n");
    pid_t keeper = keeper_below(::getpid());
    ASSERT_GT(keeper, 0);
    pid_t spare = keeper_below(keeper);
    ASSERT_GT(spare, 0);
    kill_and_wait(spare);
    EXPECT_EQ(echo("due"), "due\n");
    pid_t new_spare = keeper_below(keeper);
    ASSERT_GT(new_spare, 0);
    EXPECT_NE(new_spare, spare);
    kill_and_wait(keeper);
    EXPECT_EQ(echo("tre"), "tre\n");
}

TEST(Keeper, ASpareKilledAloneIsMadeAgain) { run_in_fresh_process("HelperSpareKilledAlone"); }

// After a start the keeper holds a supervisor ready for the next one; killed behind the
// program's back, the next start goes through the keeper and a new one is made.
TEST(Keeper, HelperReadySupervisorKilled) {
    if (!asked_for("HelperReadySupervisorKilled")) GTEST_SKIP() << "run by AKilledReadySupervisorIsMadeAgain";
    start_process_keeper();
    ASSERT_EQ(echo("uno"), "uno\n");
    pid_t keeper = keeper_below(::getpid());
    ASSERT_GT(keeper, 0);
    auto one_ready = [&] {
        for (int i = 0; i < 200; ++i) {
            auto found = named_below(keeper, "pelmora-proc");
            if (found.size() == 1) return found.front();
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    };
    pid_t ready = one_ready();
    ASSERT_GT(ready, 0);
    kill_and_wait(ready);
    EXPECT_EQ(echo("due"), "due\n");
    pid_t next = one_ready();
    ASSERT_GT(next, 0);
    EXPECT_NE(next, ready);
    EXPECT_EQ(echo("tre"), "tre\n");
}

TEST(Keeper, AKilledReadySupervisorIsMadeAgain) { run_in_fresh_process("HelperReadySupervisorKilled"); }

TEST(Keeper, HelperEveryKeeperKilled) {
    if (!asked_for("HelperEveryKeeperKilled")) GTEST_SKIP() << "run by EveryKeeperGoneIsSaid";
    start_process_keeper();
    ASSERT_EQ(echo("uno"), "uno\n");
    pid_t keeper = keeper_below(::getpid());
    pid_t spare = keeper_below(keeper);
    ASSERT_GT(spare, 0);
    kill_and_wait(spare);
    kill_and_wait(keeper);
    for (int i = 0; i < 2; ++i) {
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(echo("due"), std::string("error: ") + kNoKeeperText);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // said at once, not hung
    }
}

TEST(Keeper, EveryKeeperGoneIsSaid) { run_in_fresh_process("HelperEveryKeeperKilled"); }

// A keeper that does not answer (stopped, or stuck) holds a start only as long as allowed; the
// start fails with a message, and starts work again once the keeper runs.
TEST(Keeper, HelperKeeperStopped) {
    if (!asked_for("HelperKeeperStopped")) GTEST_SKIP() << "run by AStartWaitsForAStoppedKeeperOnlySoLong";
    start_process_keeper();
    ASSERT_EQ(echo("uno"), "uno\n");
    pid_t keeper = keeper_below(::getpid());
    ASSERT_GT(keeper, 0);
    // The supervisor made ahead of need is stopped too, once it is there.
    std::vector<pid_t> stopped;
    for (int i = 0; i < 200 && stopped.size() != 1; ++i) {
        std::this_thread::sleep_for(10ms);
        stopped = named_below(keeper, "pelmora-proc");
    }
    ASSERT_EQ(stopped.size(), 1u);
    stopped.push_back(keeper);
    for (pid_t pid : stopped) ::kill(pid, SIGSTOP);

    auto began = std::chrono::steady_clock::now();
    auto child = Process::start({.argv = {"/bin/sleep", "30"}, .start_within = 300ms});
    auto waited = std::chrono::steady_clock::now() - began;
    for (pid_t pid : stopped) ::kill(pid, SIGCONT);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.message(), kStartTimedOutText);
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 10s);
    EXPECT_EQ(echo("due"), "due\n");
}

TEST(Keeper, AStartWaitsForAStoppedKeeperOnlySoLong) { run_in_fresh_process("HelperKeeperStopped"); }

// The keeper closes its copies of a start's descriptors however quickly the supervisor ends:
// bursts of concurrent starts, half of which fail at once (their folder is a file) and half
// end at once, leave the keeper holding what it held before.
TEST(Keeper, HelperBurstsOfShortStarts) {
    if (!asked_for("HelperBurstsOfShortStarts")) GTEST_SKIP() << "run by BurstsOfShortStartsLeaveNoDescriptor";
    start_process_keeper();
    ASSERT_EQ(echo("uno"), "uno\n");
    pid_t keeper = keeper_below(::getpid());
    ASSERT_GT(keeper, 0);
    std::string proc = "/proc/" + std::to_string(keeper);
    auto count = [](const std::string& folder) {
        std::size_t n = 0;
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++n;
        return n;
    };
    // Settled: the keeper's main thread and the one that made the supervisor held ready, and
    // its descriptors unchanged for a while. A task's thread ends before the keeper's loop
    // closes that task's copies, so on a busy machine the count lags the threads.
    auto settled = [&] {
        for (int i = 0; i < 1000 && count(proc + "/task") != 2; ++i) std::this_thread::sleep_for(10ms);
        std::size_t now = count(proc + "/fd");
        for (int same = 0, i = 0; same < 30 && i < 1000; ++i) {
            std::this_thread::sleep_for(10ms);
            std::size_t next = count(proc + "/fd");
            same = next == now ? same + 1 : 0;
            now = next;
        }
        return now;
    };
    std::size_t before = settled();
    auto dir = std::filesystem::temp_directory_path() / ("pelmora-keeper-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string not_a_folder = (dir / "file").string();
    { std::ofstream(not_a_folder) << "x"; }
    for (int burst = 0; burst < 20; ++burst) {
        std::vector<std::thread> starts;
        for (int i = 0; i < 50; ++i) {
            starts.emplace_back([&, i] {
                auto child = Process::start({.argv = {"/bin/true"},
                                             .cwd = i % 2 ? std::optional(not_a_folder) : std::nullopt,
                                             .stdout_mode = StdioMode::Null,
                                             .stderr_mode = StdioMode::Null});
                if (child.ok()) child->wait();
            });
        }
        for (auto& start : starts) start.join();
    }
    std::filesystem::remove_all(dir);
    // A copy left open stays open: waiting for the count to come down does not hide one.
    std::size_t after = settled();
    for (int i = 0; i < 1000 && after > before; ++i) {
        std::this_thread::sleep_for(10ms);
        after = count(proc + "/fd");
    }
    EXPECT_LE(after, before);
}

TEST(Keeper, BurstsOfShortStartsLeaveNoDescriptor) { run_in_fresh_process("HelperBurstsOfShortStarts"); }

}  // namespace
}  // namespace pelmora
