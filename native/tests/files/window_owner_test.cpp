// One window per data folder: the lock, the hand-over to the running window, and the
// refusals when the running window cannot be asked.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "files/window_owner.h"
#include "support/temp_tree.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using testing::TempTree;
namespace fs = std::filesystem;

TEST(WindowOwner, OneOwnerAtATimeAndPrivateFiles) {
    TempTree t;
    {
        auto first = WindowOwner::claim(t.path());
        ASSERT_TRUE(first.ok()) << first.message();
        ASSERT_TRUE(first->has_value());
        auto second = WindowOwner::claim(t.path());
        ASSERT_TRUE(second.ok()) << second.message();
        EXPECT_FALSE(second->has_value()) << "a second window took the data folder";
        EXPECT_EQ(testing::mode_of(t / "window.lock"), 0600u);
        EXPECT_EQ(testing::mode_of(t / "window.sock"), 0600u);
    }
    // The owner gone, the folder is free again and its socket was removed.
    EXPECT_FALSE(std::filesystem::exists(t / "window.sock"));
    auto again = WindowOwner::claim(t.path());
    ASSERT_TRUE(again.ok() && again->has_value());
}

TEST(WindowOwner, SecondStartAsksTheWindowToShow) {
    TempTree t;
    auto owner = WindowOwner::claim(t.path());
    ASSERT_TRUE(owner.ok() && owner->has_value());
    bool shown = false;
    std::thread window([&] {
        pollfd p{(*owner)->listen_fd(), POLLIN, 0};
        if (::poll(&p, 1, 5000) == 1) shown = (*owner)->answer_request();
    });
    auto asked = ask_window_to_show(t.path(), 5s);
    window.join();
    EXPECT_TRUE(asked.ok()) << asked.message();
    EXPECT_TRUE(shown);
}

TEST(WindowOwner, RefusalsAreTimedAndSaid) {
    struct Case {
        const char* name;
        bool listening;  // a socket that accepts but whose window never answers
        std::string message;
    };
    const Case cases[] = {
        {"nobody listens (a socket left by a dead window)", false,
         "la finestra già aperta non risponde: Connection refused (os error 111)"},
        {"the window never answers", true, "la finestra già aperta non ha risposto in tempo"},
    };
    for (const Case& c : cases) {
        TempTree t;
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = (t / "window.sock").string();
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        if (c.listening) ::listen(fd, 1);
        auto start = std::chrono::steady_clock::now();
        auto asked = ask_window_to_show(t.path(), 300ms);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;  // not the default 10 s
        EXPECT_EQ(asked.message(), c.message) << c.name;
        ::close(fd);
    }
}

// A data folder path longer than a socket address holds still has its lock and its hand-over.
TEST(WindowOwner, AnyPathLengthHasItsChannel) {
    TempTree t;
    fs::path data = t.mkdir(std::string(60, 'a') + "/" + std::string(60, 'b') + "/Pelmora");
    ASSERT_GT(data.native().size(), 108u);
    auto owner = WindowOwner::claim(data);
    ASSERT_TRUE(owner.ok()) << owner.message();
    ASSERT_TRUE(owner->has_value());
    EXPECT_GE((*owner)->listen_fd(), 0) << (*owner)->channel_error();
    EXPECT_TRUE(fs::exists(data / "window.sock"));
    bool shown = false;
    std::thread window([&] {
        pollfd p{(*owner)->listen_fd(), POLLIN, 0};
        if (::poll(&p, 1, 5000) == 1) shown = (*owner)->answer_request();
    });
    auto asked = ask_window_to_show(data, 5s);
    window.join();
    EXPECT_TRUE(asked.ok()) << asked.message();
    EXPECT_TRUE(shown);
    auto second = WindowOwner::claim(data);
    ASSERT_TRUE(second.ok()) << second.message();
    EXPECT_FALSE(second->has_value());
}

// A data folder this user cannot write opens read-only, and its lock still keeps it to
// one window: on the lock file an earlier start left, or on the folder itself.
TEST(WindowOwner, ReadOnlyFolderOpensReadOnlyAndStaysSingle) {
    for (bool lock_file_left : {false, true}) {
        TempTree t;
        fs::path data = t.mkdir("data");
        if (lock_file_left) t.write("data/window.lock", "");
        ::chmod(data.c_str(), 0555);
        testing::with_permissions_enforced(t, [&] {
            auto first = WindowOwner::claim(data);
            ASSERT_TRUE(first.ok()) << first.message();
            ASSERT_TRUE(first->has_value());
            EXPECT_TRUE((*first)->read_only());
            EXPECT_LT((*first)->listen_fd(), 0);
            EXPECT_FALSE((*first)->channel_error().empty());
            auto second = WindowOwner::claim(data);
            ASSERT_TRUE(second.ok()) << second.message();
            EXPECT_FALSE(second->has_value()) << "a second window took the read-only folder";
        });
    }
    TempTree writable;
    auto owner = WindowOwner::claim(writable.path());
    ASSERT_TRUE(owner.ok() && owner->has_value());
    EXPECT_FALSE((*owner)->read_only());
    EXPECT_TRUE((*owner)->channel_error().empty());
}

TEST(WindowOwner, LockFileThatIsALinkIsRefused) {
    TempTree t;
    t.write("elsewhere", "");
    t.mkdir("data");
    t.link("data/window.lock", t / "elsewhere");
    auto claimed = WindowOwner::claim(t / "data");
    EXPECT_FALSE(claimed.ok());
}

}  // namespace
}  // namespace pelmora
