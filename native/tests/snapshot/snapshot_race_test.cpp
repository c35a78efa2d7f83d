// Snapshot create and restore raced against a folder of the work folder that keeps
// trading places with a link to another folder of the test's tree: nothing from there is
// copied, and nothing there is written or removed.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "files/beneath.h"
#include "snapshot/snapshot.h"
#include "support/swap_race.h"
#include "support/temp_tree.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::DataHome;
using testing::files_below;
using testing::FolderSwapper;
using testing::TempTree;

TEST(SnapshotSwapRace, CreateAndRestoreStayInTheWorkFolder) {
    for (bool openat2 : {true, false}) {
        allow_openat2(openat2);
        SCOPED_TRACE(openat2 ? "openat2" : "walk name by name");
        DataHome home;
        TempTree t;
        t.write("work/top.txt", "top");
        t.write("work/d/f.txt", "harmless");
        t.write("work/d/sub/g.txt", "harmless");
        t.write("outside/f.txt", "SECRET");
        t.write("outside/sub/g.txt", "SECRET");
        t.write("outside/only-outside.txt", "SECRET");
        const fs::path outside = t / "outside";
        const auto before = files_below(outside);
        // The descriptor is opened before any swap starts, so the writes below reach the real
        // folder by its inode, whatever name it has at that moment.
        UniqueFd real(::open((t / "work/d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // The base snapshot is taken before the swapper runs, so it holds only the harmless files.
        ASSERT_TRUE(snapshot_create((t / "work").string(), "c", "base").ok());
        const fs::path snapshots = home.data_dir() / "snapshots/c";

        int copied_outside = 0, touched_outside = 0;
        {
            // The swapper lives only in this block, so swapping stops before the final counts are
            // checked.
            FolderSwapper swapper(t / "work/d", outside);
            for (int i = 0; i < 100; ++i) {
                std::string id = "s" + std::to_string(i);
                // A create may fail while the folders are changing places; only snapshots that
                // succeeded are searched for outside content.
                if (snapshot_create((t / "work").string(), "c", id).ok()) {
                    for (const auto& [name, content] : files_below(snapshots / id)) {
                        if (content.find("SECRET") != std::string::npos) ++copied_outside;
                    }
                }
            }
            for (int i = 0; i < 150; ++i) {
                // Make the real folder differ from the snapshot, wherever its name is now.
                UniqueFd f(::openat(real.get(), "f.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
                // This gives each restore a changed f.txt to put back, so every restore has work
                // to do inside d.
                if (f) (void)::write(f.get(), "changed", 7);
                (void)snapshot_restore((t / "work").string(), "c", "base", RestoreMode::Apply);
                // A changed outside folder counts once per restore, then gets its old names and
                // contents back, so the next round compares against the same baseline.
                if (auto now = files_below(outside); now != before) {
                    ++touched_outside;
                    for (const auto& [name, content] : now) {
                        if (!before.contains(name)) fs::remove(outside / name);
                    }
                    for (const auto& [name, content] : before) t.write(fs::path("outside") / name, content);
                }
            }
            // With no swaps the race never ran, and the zero counts would prove nothing.
            EXPECT_GT(swapper.swaps(), 0u);
        }
        EXPECT_EQ(copied_outside, 0) << "files from outside copied into snapshots";
        EXPECT_EQ(touched_outside, 0) << "restores that changed the outside folder, of 150";
    }
    // allow_openat2 is a global setting, so it is switched back on for the tests that run after
    // this one.
    allow_openat2(true);
}

}  // namespace
}  // namespace pelmora
