// The page's JSON read with a nesting limit: deep input is refused where it starts, without
// building it (and so without recursing through it when the value is copied or freed).
#include <gtest/gtest.h>

#include "bridge/request_json.h"

namespace pelmora {
namespace {

std::string nested(std::size_t depth, std::string_view inner = "") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
    text += inner.empty() ? "1" : inner;
    for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "}" : "]";
    return text;
}

TEST(RequestJson, ReadsValuesUpToTheDepthLimit) {
    struct Case {
        std::string text;
        std::string outcome;  // "ok" or the refusal
    };
    const Case cases[] = {
        {R"({"id":"m#1","args":["a","b"],"env":{"K":"V"},"cwd":null})", "ok"},
        {nested(64), "ok"},
        {nested(65), "nested deeper than 64 levels"},
        // Deep input inside a text is only a text.
        {R"({"message":")" + std::string(100'000, '[') + R"("})", "ok"},
        // 100,000 levels, then another key: refused at level 65, never built.
        {"{\"value\":" + std::string(100'000, '[') + std::string(100'000, ']') + ",\"delayMs\":0}",
         "nested deeper than 64 levels"},
        {nested(100'000), "nested deeper than 64 levels"},
        {"", "not JSON"},
        {"{\"a\":1", "not JSON"},
        {"{} {}", "not JSON"},
        {"{\"a\":1,}", "not JSON"},
    };
    for (const Case& c : cases) {
        auto value = parse_request_json(c.text);
        EXPECT_EQ(value.ok() ? "ok" : value.message(), c.outcome) << c.text.substr(0, 80);
    }
    auto value = parse_request_json(R"({"b":[1,2.5,true,null],"a":"è"})");
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value->dump(), R"({"b":[1,2.5,true,null],"a":"è"})");  // keys in the order sent
}

TEST(RequestJson, TheLimitCanBeChosen) {
    EXPECT_TRUE(parse_request_json("[[1]]", 2).ok());
    EXPECT_EQ(parse_request_json("[[[1]]]", 2).message(), "nested deeper than 2 levels");
    EXPECT_TRUE(parse_request_json("1", 0).ok());
}

}  // namespace
}  // namespace pelmora
