// What a test build alone takes from its environment: the Telegram Bot API address (loopback
// only) and developer tools.
#include "shell/shell_commands.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

// Each case pairs an environment value with the base expected back, where nullopt means refused:
// one trailing slash is dropped, while a path, a user part, another host, https, an empty port,
// port 0 or a port above 65535 are all refused.
TEST(LoopbackTelegramApiBase, AcceptsOnlyAPortOnTheLoopbackAddress) {
    struct Case {
        const char* value;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8081", "http://127.0.0.1:8081"},
        {"http://127.0.0.1:8081/", "http://127.0.0.1:8081"},
        {"http://127.0.0.1:65535", "http://127.0.0.1:65535"},
        {"http://127.0.0.1:65536", std::nullopt},
        {"http://127.0.0.1:0", std::nullopt},
        {"http://127.0.0.1:", std::nullopt},
        {"http://127.0.0.1:80/bot", std::nullopt},
        {"http://127.0.0.1:80@example.org/", std::nullopt},
        {"http://127.0.0.1.example.org:80/", std::nullopt},
        {"https://127.0.0.1:8443/", std::nullopt},
        {"http://localhost:8081/", std::nullopt},
        {"https://api.example.org", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(loopback_telegram_api_base(c.value), c.expected) << c.value;
}

// The first argument marks a test build; any non-null value, even an empty one, turns the tools on
// only there, and a null value keeps them off in both builds.
TEST(DeveloperTools, OnlyATestBuildTurnsThemOn) {
    EXPECT_TRUE(developer_tools_enabled(true, "1"));
    EXPECT_TRUE(developer_tools_enabled(true, ""));
    EXPECT_FALSE(developer_tools_enabled(true, nullptr));
    EXPECT_FALSE(developer_tools_enabled(false, "1"));
    EXPECT_FALSE(developer_tools_enabled(false, nullptr));
}

}  // namespace
}  // namespace pelmora
