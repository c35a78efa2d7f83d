#include "headless/headless_folders.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "headless_test_support.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

// The id of a process that has certainly ended (reaped by us).
pid_t ended_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST(HeadlessFolders, TellsStaleFoldersApart) {
    pid_t self = getpid();
    std::string dead = std::to_string(ended_pid());
    struct Case {
        std::string name;
        bool stale;
    };
    const Case cases[] = {
        {dead, true},
        {"+" + dead, true},
        {"EBWebView", true},
        {std::to_string(self), false},
        {std::to_string(getppid()), false},
        {"ebwebview", false},
        {"-" + dead, false},
        {" " + dead, false},
        {"4294967296", false},
        {"altro", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_stale_pid_folder(c.name, self), c.stale) << c.name;
}

// Folders of ended runs and "EBWebView" go; a running process's folder, other names, files
// and links stay; our own folder is made, private.
TEST(HeadlessFolders, PrepareCleansEarlierRunsAndMakesOurs) {
    testing::TempTree cache;
    fs::path root = cache.path() / "it.pelmora.app" / "headless";
    fs::create_directories(root);
    std::string dead = std::to_string(ended_pid());
    fs::create_directories(root / dead / "Cache" / "deep");
    std::ofstream(root / dead / "Cache" / "file") << "x";
    fs::create_directories(root / "EBWebView");
    fs::create_directories(root / std::to_string(getppid()));
    fs::create_directories(root / "altro");
    std::ofstream(root / std::to_string(ended_pid())) << "a file";
    fs::create_directories(cache.path() / "outside");
    std::ofstream(cache.path() / "outside" / "keep") << "x";
    std::string dead_link = std::to_string(ended_pid());
    fs::create_directory_symlink(cache.path() / "outside", root / dead_link);

    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    auto own = prepare_headless_data_folder();
    ASSERT_TRUE(own.ok()) << own.message();
    EXPECT_EQ(*own, (root / std::to_string(getpid())).string());
    EXPECT_TRUE(fs::is_directory(*own));
    EXPECT_EQ(fs::status(*own).permissions() & fs::perms::all, fs::perms::owner_all);

    EXPECT_FALSE(fs::exists(root / dead));
    EXPECT_FALSE(fs::exists(root / "EBWebView"));
    EXPECT_TRUE(fs::exists(root / std::to_string(getppid())));
    EXPECT_TRUE(fs::exists(root / "altro"));
    EXPECT_TRUE(fs::is_symlink(root / dead_link));
    EXPECT_TRUE(fs::exists(cache.path() / "outside" / "keep"));
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 5);
    unsetenv("XDG_CACHE_HOME");
}

TEST(HeadlessFolders, RootFollowsTheCacheFolderRules) {
    const char* home = std::getenv("HOME");
    std::string saved_home = home ? home : "";
    setenv("XDG_CACHE_HOME", "relative/cache", 1);  // not absolute: ignored
    setenv("HOME", "/casa/utente", 1);
    EXPECT_EQ(*headless_root_folder(), "/casa/utente/.cache/it.pelmora.app/headless");
    setenv("XDG_CACHE_HOME", "/cache", 1);
    EXPECT_EQ(*headless_root_folder(), "/cache/it.pelmora.app/headless");
    unsetenv("XDG_CACHE_HOME");
    unsetenv("HOME");
    EXPECT_FALSE(headless_root_folder().ok());
    if (home) setenv("HOME", saved_home.c_str(), 1);
}

// Removal never follows a link out of the tree.
TEST(HeadlessFolders, BestEffortRemovalStaysInsideTheTree) {
    testing::TempTree dir;
    fs::create_directories(dir.path() / "tree" / "a" / "b");
    std::ofstream(dir.path() / "tree" / "a" / "b" / "f") << "x";
    fs::create_directories(dir.path() / "target");
    std::ofstream(dir.path() / "target" / "keep") << "x";
    fs::create_directory_symlink(dir.path() / "target", dir.path() / "tree" / "a" / "link");
    remove_tree_best_effort((dir.path() / "tree").string());
    EXPECT_FALSE(fs::exists(dir.path() / "tree"));
    EXPECT_TRUE(fs::exists(dir.path() / "target" / "keep"));
    remove_tree_best_effort((dir.path() / "missing").string());  // nothing to do, no failure
}

}  // namespace
}  // namespace pelmora
