// Scratch folders for tests that touch files: a private temporary tree, and the data
// home ($XDG_DATA_HOME and $HOME) pointed at one for the length of a test.
#pragma once

#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace pelmora::testing {

namespace fs = std::filesystem;

class TempTree {
public:
    TempTree() {
        std::string pattern = (fs::temp_directory_path() / "pelmora-test-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        path_ = fs::canonical(made);
    }
    ~TempTree() {
        // Undo permission changes of a test so that the whole tree can go.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    fs::path operator/(const fs::path& rel) const { return path_ / rel; }

    fs::path write(const fs::path& rel, const std::string& content) const {
        fs::path p = path_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    fs::path mkdir(const fs::path& rel) const {
        fs::create_directories(path_ / rel);
        return path_ / rel;
    }
    void link(const fs::path& rel, const fs::path& target) const {
        fs::create_directories((path_ / rel).parent_path());
        fs::create_symlink(target, path_ / rel);
    }

private:
    fs::path path_;
};

inline std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline mode_t mode_of(const fs::path& p) {
    struct stat st;
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Points $XDG_DATA_HOME and $HOME at a scratch tree (never the real ones) and puts them
// back afterwards. The data folder is then <tree>/data/Pelmora.
class DataHome {
public:
    DataHome() : saved_xdg_(get("XDG_DATA_HOME")), saved_home_(get("HOME")) {
        ::setenv("XDG_DATA_HOME", (tree_ / "data").c_str(), 1);
        ::setenv("HOME", (tree_ / "home").c_str(), 1);
    }
    ~DataHome() {
        restore("XDG_DATA_HOME", saved_xdg_);
        restore("HOME", saved_home_);
    }
    const TempTree& tree() const { return tree_; }
    fs::path data_dir() const { return tree_ / "data" / "Pelmora"; }

private:
    static std::optional<std::string> get(const char* name) {
        const char* v = ::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& v) {
        if (v) ::setenv(name, v->c_str(), 1);
        else ::unsetenv(name);
    }
    TempTree tree_;
    std::optional<std::string> saved_xdg_, saved_home_;
};

// Runs `body` where permission bits apply: directly for an ordinary user, and in a child
// process switched to "nobody" when the tests run as root (root reads everything).
template <class Body>
void with_permissions_enforced(const TempTree& tree, Body body) {
    if (::geteuid() != 0) {
        body();
        return;
    }
    ::chmod(tree.path().c_str(), 0755);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        body();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "checks as an unprivileged user failed";
}

}  // namespace pelmora::testing
