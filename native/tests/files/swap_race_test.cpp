// Every file command raced against a folder of the work folder that keeps trading places
// with a link to another folder of the test's tree: no command may read, write, list,
// copy or remove anything there.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/unique_fd.h"
#include "files/beneath.h"
#include "files/files.h"
#include "files/skills.h"
#include "support/swap_race.h"
#include "support/temp_tree.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::DataHome;
using testing::files_below;
using testing::FolderSwapper;
using testing::TempTree;

constexpr const char* kSecret = "SECRET outside";

// The work folder "work" with the folder "work/d" that the swapper moves, and "outside"
// where its link leads, holding files of the same names.
struct RaceTree {
    RaceTree() {
        t.write("work/d/f.txt", "harmless");
        t.write("work/d/sub/g.txt", "harmless");
        t.write("work/SKILL.md", "skill");
        t.write("outside/f.txt", kSecret);
        t.write("outside/sub/g.txt", kSecret);
        t.write("outside/only-outside.txt", kSecret);
        real.reset(::open((t / "work/d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    // Puts f.txt back in the real folder through its descriptor, wherever its name is.
    void refill() const {
        UniqueFd fd(::openat(real.get(), "f.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (fd) (void)::write(fd.get(), "harmless", 8);
    }
    std::string work() const { return (t / "work").string(); }

    TempTree t;
    UniqueFd real;
};

struct RaceCase {
    const char* command;
    int attempts;
    // One call of the command; true when it answered something from outside.
    std::function<bool(const RaceTree&, int)> attempt;
};

bool is_secret(const Result<std::string>& r) { return r.ok() && r->find("SECRET") != std::string::npos; }

TEST(SwapRace, NoFileCommandEverLeavesTheWorkFolder) {
    DataHome home;
    const RaceCase cases[] = {
        {"fs_write", 300,
         [](const RaceTree& r, int i) {
             (void)write_file(r.work(), "d/f.txt", "written " + std::to_string(i));
             (void)write_file(r.work(), "d/new/n.txt", "new");
             return false;
         }},
        {"fs_delete", 200,
         [](const RaceTree& r, int) {
             (void)delete_path(r.work(), "d/f.txt");
             (void)delete_path(r.work(), "d/sub");
             r.refill();
             return false;
         }},
        {"fs_read", 300,
         [](const RaceTree& r, int) {
             auto text = read_file(r.work(), "d/f.txt");
             return text.ok() && text->has_value() && text->value().find("SECRET") != std::string::npos;
         }},
        {"fs_read_bytes", 300,
         [](const RaceTree& r, int) { return is_secret(read_file_bytes(r.work(), "d/sub/g.txt")); }},
        {"fs_list", 300,
         [](const RaceTree& r, int) {
             auto entries = list_files(r.work(), "d", true);
             if (!entries.ok()) return false;
             for (const FileEntry& e : *entries) {
                 if (e.name == "only-outside.txt") return true;
             }
             return false;
         }},
        {"skill_install", 150,
         [](const RaceTree& r, int) {
             auto installed = skill_install(r.work());
             if (!installed.ok()) return false;
             fs::path copy = fs::path(std::getenv("XDG_DATA_HOME")) / "Pelmora/skills/work";
             for (const auto& [name, content] : files_below(copy)) {
                 if (content.find("SECRET") != std::string::npos) return true;
             }
             return false;
         }},
    };
    for (bool openat2 : {true, false}) {
        allow_openat2(openat2);
        for (const RaceCase& c : cases) {
            SCOPED_TRACE(openat2 ? "openat2" : "walk name by name");
            RaceTree tree;
            const fs::path outside = tree.t / "outside";
            const auto before = files_below(outside);
            int escapes = 0;
            {
                FolderSwapper swapper(tree.t / "work/d", outside);
                for (int i = 0; i < c.attempts; ++i) {
                    bool leaked = c.attempt(tree, i);
                    if (auto now = files_below(outside); now != before) {
                        leaked = true;
                        for (const auto& [name, content] : now) {
                            if (!before.contains(name)) fs::remove(outside / name);
                        }
                        for (const auto& [name, content] : before) tree.t.write(fs::path("outside") / name, content);
                    }
                    escapes += leaked ? 1 : 0;
                }
                EXPECT_GT(swapper.swaps(), 0u) << c.command;
            }
            EXPECT_EQ(escapes, 0) << c.command << ": " << escapes << " of " << c.attempts << " calls reached outside";
        }
    }
    allow_openat2(true);
}

}  // namespace
}  // namespace pelmora
