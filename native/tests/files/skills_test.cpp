// Installing skills into the data folder.
#include <gtest/gtest.h>

#include "files/files.h"
#include "files/skills.h"
#include "support/temp_tree.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::DataHome;
using testing::read_all;
using testing::TempTree;

TEST(SkillInstall, InstallReplaceAndLeaveNoWorkingFolders) {
    DataHome home;
    TempTree src;
    fs::path skill = src.write("my-skill/SKILL.md", "v1").parent_path();
    src.write("my-skill/.git/config", "kept");
    src.write("my-skill/scripts/run.sh", "echo");
    fs::permissions(skill / "scripts/run.sh", fs::perms(0755));
    src.write("elsewhere/x.txt", "not part of the skill");
    src.link("my-skill/outside", src / "elsewhere");
    fs::path skills = home.data_dir() / "skills";

    ASSERT_EQ(skill_install(skill.string()).value(), "my-skill");
    EXPECT_EQ(read_all(skills / "my-skill/SKILL.md"), "v1");
    EXPECT_EQ(read_all(skills / "my-skill/.git/config"), "kept");
    EXPECT_EQ(testing::mode_of(skills / "my-skill/scripts/run.sh"), 0755u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(skills / "my-skill/outside")));

    // A leftover staging folder of an interrupted run is cleared; the old copy replaced.
    src.write("my-skill/SKILL.md", "v2");
    fs::remove_all(skill / "scripts");
    home.tree().write("data/Pelmora/skills/.skill-install/junk", "x");
    ASSERT_EQ(skill_install(skill.string()).value(), "my-skill");
    EXPECT_EQ(read_all(skills / "my-skill/SKILL.md"), "v2");
    EXPECT_FALSE(fs::exists(skills / "my-skill/scripts"));
    EXPECT_FALSE(fs::exists(skills / ".skill-install"));
    EXPECT_FALSE(fs::exists(skills / ".skill-backup"));

    // Picking the installed folder itself changes nothing.
    ASSERT_EQ(skill_install((skills / "my-skill").string()).value(), "my-skill");
    EXPECT_EQ(read_all(skills / "my-skill/SKILL.md"), "v2");
}

TEST(SkillInstall, Refusals) {
    DataHome home;
    TempTree src;
    src.mkdir("empty");
    src.mkdir("dir-named/SKILL.md");
    home.tree().write("data/Pelmora/SKILL.md", "");
    src.write("linked/real.md", "r");
    src.link("linked/SKILL.md", "real.md");  // a link is not the skill's own file
    for (std::string name : {"mine ", " mine", "a:b", "back\\slash", ".skill-install", ".skill-backup", "bad\xFF"}) {
        src.write(name + "/SKILL.md", "s");
    }
    const std::string refused = "non può essere usato per una skill: rinomina la cartella.";
    struct Case {
        std::string src;
        std::string error;
    };
    const Case cases[] = {
        {(src / "empty").string(), "La cartella non contiene un file SKILL.md"},
        {(src / "dir-named").string(), "La cartella non contiene un file SKILL.md"},
        {(src / "missing").string(), "Cartella non trovata: realpath: No such file or directory (os error 2)"},
        {home.data_dir().string(), "La cartella contiene quella delle skill: scegli solo la cartella della skill."},
        {(src / "linked").string(), "La cartella non contiene un file SKILL.md"},
        {(src / "mine ").string(), "Il nome «mine » " + refused},
        {(src / " mine").string(), "Il nome « mine» " + refused},
        {(src / "a:b").string(), "Il nome «a:b» " + refused},
        {(src / "back\\slash").string(), "Il nome «back\\slash» " + refused},
        {(src / ".skill-install").string(), "Il nome «.skill-install» " + refused},
        {(src / ".skill-backup").string(), "Il nome «.skill-backup» " + refused},
        {(src / "bad\xFF").string(), "Il nome «bad\xEF\xBF\xBD» " + refused},
    };
    home.tree().write("data/Pelmora/skills/mine/SKILL.md", "installed");
    for (const Case& c : cases) EXPECT_EQ(skill_install(c.src).message(), c.error) << c.src;
    // Nothing was installed or replaced by a refused name.
    EXPECT_EQ(read_all(home.data_dir() / "skills/mine/SKILL.md"), "installed");
    std::vector<std::string> installed;
    for (const auto& e : fs::directory_iterator(home.data_dir() / "skills")) installed.push_back(e.path().filename());
    EXPECT_EQ(installed, std::vector<std::string>{"mine"});
}

// The installed folder takes the source's own name, byte for byte.
TEST(SkillInstall, KeepsTheFolderNameExactly) {
    DataHome home;
    TempTree src;
    for (std::string name : {"my skill", "caffè-é", "v1.2"}) {
        src.write(name + "/SKILL.md", name);
        ASSERT_EQ(skill_install((src / name).string()).value(), name);
        EXPECT_EQ(read_all(home.data_dir() / "skills" / name / "SKILL.md"), name);
    }
}

// A source file that cannot be read fails the install; the installed skill stays whole.
TEST(SkillInstall, FailedCopyKeepsInstalledSkill) {
    TempTree data, src;
    fs::path skill = src.write("s/SKILL.md", "new").parent_path();
    src.write("s/locked.txt", "x");
    fs::permissions(skill / "locked.txt", fs::perms::none);
    data.write("skills/s/SKILL.md", "old");
    fs::permissions(data.path(), fs::perms(0777));  // nobody may write the skills folder
    fs::permissions(data / "skills", fs::perms(0777));
    testing::with_permissions_enforced(src, [&] {
        EXPECT_EQ(install_skill(skill.string(), data / "skills").message(), "openat: Permission denied (os error 13)");
    });
    EXPECT_EQ(read_all(data / "skills/s/SKILL.md"), "old");
    EXPECT_FALSE(fs::exists(data / "skills/.skill-install"));
}

// A skill folder copied by hand keeps its links: none of them may lead a skill's reads to
// the settings, the chats, the memory or another skill beside it.
TEST(SkillFiles, ReadOnlyBeneathTheirOwnFolder) {
    DataHome home;
    const TempTree& t = home.tree();
    fs::path data = t.write("data/Pelmora/config.json", "{\"apiKey\":\"sk-secret\"}").parent_path();
    t.write("data/Pelmora/chats/c1.json", "{}");
    t.write("data/Pelmora/MEMORY.md", "- segreto");
    t.write("data/Pelmora/knowledge/k1/files/f.txt", "doc");
    t.write("data/Pelmora/skills/other/SKILL.md", "altra");
    t.write("data/Pelmora/skills/own/SKILL.md", "---\nname: own\n---\ncorpo");
    t.write("data/Pelmora/skills/own/docs/guide.md", "guida");
    t.write("outside.txt", "fuori");
    // Every kind of link a copied folder may hold, each planted in this test's own folder.
    struct Case {
        const char* name;
        fs::path target;
    } links[] = {
        {"skills/own/config-rel", "../../config.json"},
        {"skills/own/config-abs", data / "config.json"},
        {"skills/own/chat", "../../chats/c1.json"},
        {"skills/own/chats-dir", data / "chats"},
        {"skills/own/memory", "../../MEMORY.md"},
        {"skills/own/knowledge", "../../knowledge/k1/files/f.txt"},
        {"skills/own/sibling", "../other/SKILL.md"},
        {"skills/own/data", "../.."},
        {"skills/own/outside", t / "outside.txt"},
        {"skills/own/docs/up", "../SKILL.md"},  // stays inside, but is a link all the same
        {"skills/linked/SKILL.md", "../../config.json"},
    };
    t.mkdir("data/Pelmora/skills/linked");
    for (const Case& c : links) t.link(fs::path("data/Pelmora") / c.name, c.target);
    t.link("data/Pelmora/skills/alias", data / "skills/other");  // a skill folder that is a link

    const Root data_root;
    for (const Case& c : links) {
        SCOPED_TRACE(c.name);
        auto text = read_file(data_root, c.name);
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.message(), std::string("Percorso fuori dalla cartella consentita: ") + c.name);
        EXPECT_FALSE(read_file_bytes(data_root, c.name).ok());
    }
    EXPECT_FALSE(read_file(data_root, "skills/alias/SKILL.md").ok());
    EXPECT_FALSE(read_file(data_root, "skills/own/chats-dir/c1.json").ok());
    EXPECT_FALSE(read_file(data_root, "skills/own/data/config.json").ok());
    EXPECT_FALSE(list_files(data_root, "skills/own/chats-dir", true).ok());
    EXPECT_FALSE(list_files(data_root, "skills/alias", true).ok());

    // The skill's own files still read, and the data folder's own files elsewhere.
    EXPECT_EQ(read_file(data_root, "skills/own/SKILL.md")->value(), "---\nname: own\n---\ncorpo");
    EXPECT_EQ(read_file(data_root, "skills/own/docs/guide.md")->value(), "guida");
    EXPECT_EQ(*read_file_bytes(data_root, "skills/own/docs/../docs/guide.md"), "guida");
    EXPECT_FALSE(read_file(data_root, "skills/own/missing.md")->has_value());
    EXPECT_EQ(read_file(data_root, "config.json")->value(), "{\"apiKey\":\"sk-secret\"}");
    auto listed = list_files(data_root, "skills/own", true);
    ASSERT_TRUE(listed.ok()) << listed.message();
    EXPECT_EQ(listed->size(), 13u);  // the links are listed as entries, never entered
}

}  // namespace
}  // namespace pelmora
