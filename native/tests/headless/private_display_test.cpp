#include "headless/private_display.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/unique_fd.h"
#include "headless_test_support.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

// The cookie data of the first entry of an X authority file.
std::string cookie_of(const std::string& authority) {
    std::string bytes = testing::read_all(authority);
    std::size_t at = 2;  // family
    std::string field;
    for (int i = 0; i < 4 && at + 2 <= bytes.size(); ++i) {
        std::size_t len = (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
        field = bytes.substr(at + 2, len);
        at += 2 + len;
    }
    return field;
}

std::string padded(std::string s) {
    s.resize((s.size() + 3) / 4 * 4, '\0');
    return s;
}

// The server's answer to a connection set-up: 1 accepted, 0 refused (a failure reply, or the
// connection dropped before it could be read), -1 no server there.
int x_setup_answer(int display, const std::string& auth_name, const std::string& auth_data) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    std::string request{
        'l', 0, 11, 0, 0, 0, static_cast<char>(auth_name.size()), 0, static_cast<char>(auth_data.size()), 0, 0, 0};
    request += padded(auth_name) + padded(auth_data);
    if (write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 0;
    char answer = 0;
    if (read(fd.get(), &answer, 1) != 1) return 0;
    return answer == 1 ? 1 : 0;
}

class PrivateDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "PATH"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override {
        terminate_private_display();
        for (auto& [name, value] : saved_) {
            if (value) setenv(name, value->c_str(), 1);
            else unsetenv(name);
        }
    }
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(PrivateDisplay, LeavesAnExistingDisplayAlone) {
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    EXPECT_EQ(*start_private_display_if_needed(), DisplayOutcome::Existing);
    unsetenv("WAYLAND_DISPLAY");
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(*start_private_display_if_needed(), DisplayOutcome::NoXvfb);
    EXPECT_EQ(std::getenv("DISPLAY"), nullptr);
}

// The private server answers only a client with our cookie, and is gone with its cookie
// after the stop.
TEST_F(PrivateDisplay, StartsAServerOnlyOurCookieOpens) {
    if (!find_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
    auto outcome = start_private_display_if_needed();
    ASSERT_TRUE(outcome.ok()) << outcome.message();
    ASSERT_EQ(*outcome, DisplayOutcome::Started);
    const char* display = std::getenv("DISPLAY");
    const char* authority = std::getenv("XAUTHORITY");
    ASSERT_TRUE(display && display[0] == ':');
    ASSERT_TRUE(authority);
    EXPECT_EQ(fs::status(authority).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    int number = std::atoi(display + 1);
    std::string cookie = cookie_of(authority);
    ASSERT_EQ(cookie.size(), 16u);

    EXPECT_EQ(x_setup_answer(number, "MIT-MAGIC-COOKIE-1", cookie), 1);
    EXPECT_EQ(x_setup_answer(number, "", ""), 0);
    EXPECT_EQ(x_setup_answer(number, "MIT-MAGIC-COOKIE-1", std::string(16, 'x')), 0);

    // The exit paths only remove the cookie: the server stays up for the toolkit until the
    // process ends.
    std::string folder = fs::path(authority).parent_path();
    stop_private_display();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(x_setup_answer(number, "MIT-MAGIC-COOKIE-1", cookie), 1);
    terminate_private_display();
    // Our server is gone; another X server (of a test running beside this one) may take the
    // freed number at once, and that one refuses our cookie.
    EXPECT_NE(x_setup_answer(number, "MIT-MAGIC-COOKIE-1", cookie), 1);
}

// A process that ends without any clean-up still takes its server with it.
TEST_F(PrivateDisplay, ServerEndsWithTheProcessThatStartedIt) {
    if (!find_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
    auto child = testing_support::run_in_child([] {
        if (!start_private_display_if_needed().ok()) _exit(10);
        std::printf("%s\n%s\n", std::getenv("DISPLAY") + 1, std::getenv("XAUTHORITY"));
        std::fflush(stdout);
        _exit(0);
    });
    ASSERT_EQ(child.code, 0);
    int number = std::atoi(child.out.c_str());
    std::string authority = child.out.substr(child.out.find('\n') + 1);
    authority.pop_back();
    fs::remove_all(fs::path(authority).parent_path());
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
        gone = x_setup_answer(number, "", "") == -1;
        if (!gone) usleep(20000);
    }
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace pelmora
