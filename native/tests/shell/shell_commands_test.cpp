// The Telegram Bot API address a test build accepts from its environment: loopback only.
#include "shell/shell_commands.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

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

}  // namespace
}  // namespace pelmora
