// The atomic write under a crash: a child writing big files in a loop is killed at a
// random moment; the file then holds one whole version, never a torn mix.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "files/file_ops.h"
#include "support/temp_tree.h"

namespace pelmora {
namespace {

TEST(AtomicWrite, KilledWriterLeavesOldOrNewWhole) {
    testing::TempTree t;
    const fs::path target = t / "big.txt";
    const std::size_t size = 8 * 1024 * 1024;
    const std::string a(size, 'a'), b(size, 'b');
    ASSERT_TRUE(write_file_atomic(target, a).ok());

    for (int round = 0; round < 5; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0;; ++i) {
                if (!write_file_atomic(target, i % 2 ? a : b).ok()) ::_exit(1);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 17 * round));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own";
        std::string now = testing::read_all(target);
        EXPECT_TRUE(now == a || now == b) << "torn file of " << now.size() << " bytes in round " << round;
    }
}

}  // namespace
}  // namespace pelmora
