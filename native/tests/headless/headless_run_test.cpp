// The commands, watchdogs and exit path of a headless run, each in a forked child whose
// standard output and error are files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/thread_group.h"
#include "headless/headless_commands.h"
#include "headless/headless_exit.h"
#include "headless/headless_output.h"
#include "headless/watchdogs.h"
#include "headless_test_support.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using testing_support::run_in_child;

const Job kTask{.kind = JobKind::Telegram, .prompt = "ciao\n", .cwd = "/w", .ask = true, .timeout = 30};

TEST(HeadlessCommands, CliJobHandsOutTheTaskAndMarksTheStart) {
    HeadlessState windowed;
    EXPECT_EQ(cli_job(windowed), Json(nullptr));
    EXPECT_FALSE(windowed.started.load());

    HeadlessState poisoned(kTask);
    poisoned.job.poison_for_test();
    EXPECT_EQ(cli_job(poisoned), Json(nullptr));
    EXPECT_FALSE(poisoned.started.load());

    HeadlessState headless(kTask);
    Json expected = Json::parse(serialize_job(kTask));
    EXPECT_EQ(cli_job(headless), expected);
    EXPECT_TRUE(headless.started.load());
    EXPECT_EQ(cli_job(headless), expected);  // not consumed
}

// Nothing is written or ended before the page has the task; then each text goes whole to
// its stream and cli_exit takes the exit path with the page's code.
TEST(HeadlessCommands, WriteAndExitActOnlyOnceStarted) {
    auto outcome = run_in_child([] {
        HeadlessState state(kTask);
        cli_write(state, "stdout", "prima");
        cli_exit(state, 9);
        cli_job(state);
        cli_write(state, "stdout", "uno ");
        cli_write(state, "stderr", "due\n");
        cli_write(state, "Stderr", "tre");
        cli_write(state, "", "è");
        set_headless_cleanup([] { headless_write(StdStream::Err, "pulizia\n"); });
        cli_exit(state, 7);
        _exit(99);
    });
    EXPECT_EQ(outcome.code, 7);
    EXPECT_EQ(outcome.out, "uno treè");
    EXPECT_EQ(outcome.err, "due\npulizia\n");
}

// After the move, processes that inherit fds 1 and 2 write to the null device, while the
// run's own writes still reach the real streams; closing them leaves later writes nowhere.
TEST(HeadlessOutput, PrivateStreamsKeepChildrenOffTheRealOnes) {
    auto outcome = run_in_child([] {
        struct stat real_out {
        }, real_err{};
        fstat(STDOUT_FILENO, &real_out);
        fstat(STDERR_FILENO, &real_err);
        if (!move_std_streams_private().ok()) _exit(10);
        if (system("echo figlio; echo figlio >&2") != 0) _exit(11);
        headless_write(StdStream::Out, "proprio\n");
        headless_message("messaggio");
        // The private copies of the real streams are close-on-exec.
        int private_copies = 0;
        for (int fd = 3; fd < 1024; ++fd) {
            struct stat st {};
            if (fstat(fd, &st) != 0) continue;
            auto same = [&](const struct stat& real) { return st.st_dev == real.st_dev && st.st_ino == real.st_ino; };
            if (!same(real_out) && !same(real_err)) continue;
            ++private_copies;
            if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC)) _exit(12);
        }
        if (private_copies != 2) _exit(13);
        close_std_handles();
        headless_write(StdStream::Out, "dopo\n");
    });
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.out, "proprio\n");
    EXPECT_EQ(outcome.err, "pelmora: messaggio\n");
}

TEST(HeadlessWatchdogs, StartWatchdogEndsARunThePageNeverAskedFor) {
    auto outcome = run_in_child([] {
        HeadlessState state(kTask);
        headless_watchdog(state, 100ms);
        _exit(99);
    });
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, "pelmora: l'interfaccia di Pelmora non è partita entro 0 s (WebKitGTK disponibile?).\n");

    outcome = run_in_child([] {
        HeadlessState state(kTask);
        cli_job(state);
        headless_watchdog(state, 100ms);  // returns: the run goes on
    });
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.err, "");
}

TEST(HeadlessWatchdogs, DefaultStartLimitIsSixtySeconds) { EXPECT_EQ(kHeadlessStartLimit, 60s); }

// Extra input after the line is read and discarded; only the end of input ends the run.
TEST(HeadlessWatchdogs, EndOfStandardInputEndsTheRunWith130) {
    auto outcome = run_in_child([] {
        int fds[2];
        if (pipe(fds) != 0) _exit(10);
        std::string extra(100000, 'x');
        std::thread writer([&] {
            if (write(fds[1], extra.data(), extra.size()) != static_cast<ssize_t>(extra.size())) _exit(11);
            std::this_thread::sleep_for(200ms);
            headless_write(StdStream::Out, "ancora vivo\n");
            close(fds[1]);
        });
        writer.detach();
        set_headless_cleanup([] { headless_write(StdStream::Out, "pulizia\n"); });
        stdin_eof_watcher(StdinReader(fds[0]));
    });
    EXPECT_EQ(outcome.code, 130);
    EXPECT_EQ(outcome.out, "ancora vivo\npulizia\n");
    EXPECT_EQ(outcome.err, "pelmora: interrotto.\n");

    outcome = run_in_child([] { stdin_eof_watcher(std::nullopt); });
    EXPECT_EQ(outcome.code, 130);
    EXPECT_EQ(outcome.err, "pelmora: interrotto.\n");
}

// The end of every run stops the watchdogs' group: its descriptor wakes the watcher at once
// (nothing else can here), which returns without the exit while the launcher is still there.
TEST(HeadlessWatchdogs, StopDescriptorEndsTheWatcherWithoutTheExit) {
    auto outcome = run_in_child([] {
        alarm(10);  // a watcher that never wakes ends this child, not the test run
        int fds[2];
        if (pipe(fds) != 0) _exit(10);
        set_headless_cleanup([] { headless_write(StdStream::Out, "pulizia\n"); });
        ThreadGroup group;
        if (!group.start([&](std::stop_token) { stdin_eof_watcher(StdinReader(fds[0]), {}, group.stop_fd()); }))
            _exit(11);
        group.stop_and_join();
        headless_write(StdStream::Out, "fermato\n");
    });
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.out, "fermato\n");
    EXPECT_EQ(outcome.err, "");
}

}  // namespace
}  // namespace pelmora
