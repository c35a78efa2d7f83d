// The encoding of a command's answer for the page.
#include "bridge/wire_reply.h"

#include <gtest/gtest.h>

#include "base/json_text.h"

namespace pelmora {
namespace {

// A bare text answer is written as the general JSON dump writes it, byte for byte.
TEST(WireReply, TextAnswerIsTheJsonDump) {
    std::string controls;
    for (char c = 0; c < 0x20; ++c) controls.push_back(c);
    const std::string cases[] = {
        "",
        "plain text\n",
        "\"quoted\" \\ back/slash",
        controls + "\x7F",
        "è così € 😀 \u2028\u2029",
        "bad \xFF byte",
        "cut \xE2\x82",
        std::string(100000, 'a') + "\t" + std::string(100000, 'b'),
    };
    for (const std::string& text : cases) {
        WireReply reply = wire_reply(CommandResult(Reply{Json(text)}));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.content_type, "application/json");
        EXPECT_EQ(reply.body, json_dump(Json(text))) << text.substr(0, 40);
    }
    EXPECT_EQ(wire_reply(CommandResult(Reply{Json{{"a", "b\n"}}})).body, "{\"a\":\"b\\n\"}");
}

}  // namespace
}  // namespace pelmora
