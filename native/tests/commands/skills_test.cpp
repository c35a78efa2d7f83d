// Installing skills into the data folder.
#include <gtest/gtest.h>

#include "commands/skills.h"
#include "support/temp_tree.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::DataHome;
using testing::read_all;
using testing::TempTree;

// The skill is copied under its folder name into the data skills folder. .git and the 0755 mode
// are kept, and a symlink is not copied at all.
TEST(SkillInstall, InstallReplaceAndLeaveNoWorkingFolders) {
    DataHome home;
    TempTree src;
    fs::path skill = src.write("my-skill/SKILL.md", "v1").parent_path();
    src.write("my-skill/.git/config", "kept");
    src.write("my-skill/scripts/run.sh", "echo");
    fs::permissions(skill / "scripts/run.sh", fs::perms(0755));
    src.link("my-skill/outside", "/etc");
    fs::path skills = home.data_dir() / "skills";

    ASSERT_EQ(skill_install(skill.string()).value(), "my-skill");
    EXPECT_EQ(read_all(skills / "my-skill/SKILL.md"), "v1");
    EXPECT_EQ(read_all(skills / "my-skill/.git/config"), "kept");
    EXPECT_EQ(testing::mode_of(skills / "my-skill/scripts/run.sh"), 0755u);
    // symlink_status reports the link itself, so false means no link was made, not merely a
    // dangling one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(skills / "my-skill/outside")));

    // A leftover staging folder of an interrupted run is cleared; the old copy replaced.
    src.write("my-skill/SKILL.md", "v2");
    fs::remove_all(skill / "scripts");
    // A staging folder left by an interrupted install must not block or leak into the next
    // install.
    home.tree().write("data/Pelmora/skills/.skill-install/junk", "x");
    ASSERT_EQ(skill_install(skill.string()).value(), "my-skill");
    EXPECT_EQ(read_all(skills / "my-skill/SKILL.md"), "v2");
    // scripts removed from the source are gone after the reinstall, so the old copy is replaced
    // whole, not merged.
    EXPECT_FALSE(fs::exists(skills / "my-skill/scripts"));
    EXPECT_FALSE(fs::exists(skills / ".skill-install"));
    EXPECT_FALSE(fs::exists(skills / ".skill-backup"));

    // Picking the installed folder itself changes nothing.
    ASSERT_EQ(skill_install((skills / "my-skill").string()).value(), "my-skill");
    // Still "v2", so choosing the installed folder as its own source kept its files.
    EXPECT_EQ(read_all(skills / "my-skill/SKILL.md"), "v2");
}

TEST(SkillInstall, Refusals) {
    DataHome home;
    TempTree src;
    src.mkdir("empty");
    src.mkdir("dir-named/SKILL.md");
    // A SKILL.md in the data folder would make it look like a skill; the refusal must therefore
    // come from its containing the skills folder.
    home.tree().write("data/Pelmora/SKILL.md", "");
    struct Case {
        std::string src;
        std::string error;
    };
    const Case cases[] = {
        {(src / "empty").string(), "La cartella non contiene un file SKILL.md"},
        {(src / "dir-named").string(), "La cartella non contiene un file SKILL.md"},
        {(src / "missing").string(), "Cartella non trovata: No such file or directory (os error 2)"},
        {home.data_dir().string(), "La cartella contiene quella delle skill: scegli solo la cartella della skill."},
    };
    for (const Case& c : cases) EXPECT_EQ(skill_install(c.src).message(), c.error) << c.src;
}

// A source file that cannot be read fails the install; the installed skill stays whole.
TEST(SkillInstall, FailedCopyKeepsInstalledSkill) {
    TempTree data, src;
    fs::path skill = src.write("s/SKILL.md", "new").parent_path();
    src.write("s/locked.txt", "x");
    // No permissions make locked.txt unreadable once permission checks are in force.
    fs::permissions(skill / "locked.txt", fs::perms::none);
    data.write("skills/s/SKILL.md", "old");
    fs::permissions(data.path(), fs::perms(0777));  // nobody may write the skills folder
    fs::permissions(data / "skills", fs::perms(0777));
    testing::with_permissions_enforced(src, [&] {
        // install_skill takes the skills folder directly, so this test needs no DataHome.
        EXPECT_EQ(install_skill(skill.string(), data / "skills").message(), "Permission denied (os error 13)");
    });
    // The old skill stays untouched and no staging folder is left after the failed copy.
    EXPECT_EQ(read_all(data / "skills/s/SKILL.md"), "old");
    EXPECT_FALSE(fs::exists(data / "skills/.skill-install"));
}

}  // namespace
}  // namespace pelmora
