/*
 * These tests check how Job records are written to and read from a single line of JSON. The
 * writer's output is checked byte for byte, and the reader is checked for which keys it requires
 * and what it defaults. Every refusal must match an exact message with its line and column.
 * Further checks cover nesting depth, inputs where the parser underneath would behave differently,
 * and round trips where serialize, deserialize and serialize again must give equal records and
 * identical bytes.
 */
#include "job/job.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

// The writer's bytes are the task line's bytes: key order, escapes and numbers are fixed.
TEST(SerializeJob, WritesTheCompactFormWithEveryKey) {
    struct Case {
        Job job;
        const char* expected;
    };
    // Fields left out of a case take their defaults: kind run, false flags and zero numbers. The
    // second case shows that 4294967295, the largest u32, is written in full.
    const Case cases[] = {
        {{.prompt = "ciao", .cwd = "/home/a", .yes = true, .maxTurns = 100},
         R"({"kind":"run","prompt":"ciao","cwd":"/home/a","yes":true,"maxTurns":100,"ask":false,"timeout":0})"},
        {{.kind = JobKind::Telegram, .prompt = "", .cwd = "", .ask = true, .timeout = 4294967295u},
         R"({"kind":"telegram","prompt":"","cwd":"","yes":false,"maxTurns":0,"ask":true,"timeout":4294967295})"},
        // Quote, backslash, the five short escapes, other controls as \u00xx, and the rest
        // (DEL, '/', non-ASCII) unchanged.
        {{.prompt = "a\"b\\c\b\t\n\f\r\x01\x1f\x7f/è€😀", .cwd = std::string("x\0y", 3)},
         "{\"kind\":\"run\",\"prompt\":\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/è€😀\","
         "\"cwd\":\"x\\u0000y\",\"yes\":false,\"maxTurns\":0,\"ask\":false,\"timeout\":0}"},
    };
    for (const Case& c : cases) EXPECT_EQ(serialize_job(c.job), c.expected);
    EXPECT_EQ(serialize_job_kind(JobKind::Run), "\"run\"");
    EXPECT_EQ(serialize_job_kind(JobKind::Telegram), "\"telegram\"");
}

TEST(DeserializeJob, ReadsPresentKeysAndDefaultsTheRest) {
    struct Case {
        const char* text;
        Job expected;
    };
    const Case cases[] = {
        {R"({"prompt":"p","cwd":"/w"})", {.prompt = "p", .cwd = "/w"}},
        // Unknown keys (also a differently cased known one) are skipped whatever their value.
        {R"({"Kind":"telegram","prompt":"p","x":[1,{"a":[null,true,-2.5e3]}],"cwd":"/w","y":{}})",
         {.prompt = "p", .cwd = "/w"}},
        {"{\"cwd\":\"c\",\"timeout\":-0,\"maxTurns\":0,\"prompt\":\"\\u00e8\\ud83d\\ude00\\/\\n\"}\n",
         {.prompt = "è😀/\n", .cwd = "c"}},
    };
    for (const Case& c : cases) {
        auto job = deserialize_job(c.text);
        ASSERT_TRUE(job.ok()) << c.text << ": " << job.message();
        EXPECT_EQ(*job, c.expected) << c.text;
    }
    // Whitespace, including CR and tab, is allowed before and after the object and around colons
    // and commas.
    auto full = deserialize_job(
        " \r\n\t{ \"kind\" : \"telegram\" ,\"prompt\":\"\",\"cwd\":\"c\",\"yes\":true,\"maxTurns\":4294967295,"
        "\"ask\":true,\"timeout\":86400}\r\n");
    ASSERT_TRUE(full.ok()) << full.message();
    EXPECT_EQ(*full, (Job{.kind = JobKind::Telegram,
                          .prompt = "",
                          .cwd = "c",
                          .yes = true,
                          .maxTurns = 4294967295u,
                          .ask = true,
                          .timeout = 86400}));
}

// Every error names what went wrong and where reading stopped.
TEST(DeserializeJob, RefusesWithThePositionedMessage) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The column is 1-based and points at the last character read. For example, the duplicate key
    // `prompt` ends with its closing quote at column 22, and a missing field is reported at the
    // closing brace. Empty input reports column 0.
    const Case cases[] = {
        {R"({"prompt":"a","prompt":"b","cwd":"c"})", "duplicate field `prompt` at line 1 column 22"},
        {R"({"kind":"Run","prompt":"a","cwd":"c"})",
         "unknown variant `Run`, expected `run` or `telegram` at line 1 column 13"},
        {R"({"kind":null,"prompt":"a","cwd":"c"})",
         "invalid type: null, expected `run` or `telegram` at line 1 column 12"},
        {R"({"cwd":"c"})", "missing field `prompt` at line 1 column 11"},
        {R"({"prompt":"a"})", "missing field `cwd` at line 1 column 14"},
        {"{}", "missing field `prompt` at line 1 column 2"},
        {R"({"prompt":"a","cwd":"c","maxTurns":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 37"},
        {R"({"prompt":"a","cwd":"c","maxTurns":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 45"},
        {R"({"prompt":"a","cwd":"c","maxTurns":1.5})",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 38"},
        {R"({"prompt":"a","cwd":"c","timeout":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 37"},
        {R"({"prompt":"a","cwd":"c","yes":1})", "invalid type: integer `1`, expected a boolean at line 1 column 31"},
        {R"({"prompt":null,"cwd":"c"})", "invalid type: null, expected a string at line 1 column 14"},
        {R"({"prompt":["x"],"cwd":"c"})", "invalid type: sequence, expected a string at line 1 column 15"},
        {R"("ciao")", "invalid type: string \"ciao\", expected struct Job at line 1 column 6"},
        {"42", "invalid type: integer `42`, expected struct Job at line 1 column 2"},
        {R"({"prompt":"a","cwd":"c"} x)", "trailing characters at line 1 column 26"},
        {"{\"prompt\":\"a\",\"cwd\":\"c\"}\n{}", "trailing characters at line 2 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n", "EOF while parsing a value at line 2 column 0"},
        {R"({"prompt":"a")", "EOF while parsing an object at line 1 column 13"},
        {R"({"prompt":"a)", "EOF while parsing a string at line 1 column 12"},
        {R"({"prompt" "a"})", "expected `:` at line 1 column 11"},
        {R"({"prompt":"a" "cwd":"c"})", "expected `,` or `}` at line 1 column 15"},
        {R"({"prompt":"a",})", "trailing comma at line 1 column 15"},
        {R"({prompt:"a"})", "key must be a string at line 1 column 2"},
        {"{\"prompt\":\"a\tb\",\"cwd\":\"c\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
        {R"({"prompt":"\q","cwd":"c"})", "invalid escape at line 1 column 13"},
        {R"({"prompt":"\ud800","cwd":"c"})", "unexpected end of hex escape at line 1 column 17"},
        {"{\"prompt\":\"\xff\",\"cwd\":\"c\"}", "invalid unicode code point at line 1 column 12"},
        {R"({"x":[1,],"prompt":"a","cwd":"c"})", "trailing comma at line 1 column 9"},
        {R"({"x":nul,"prompt":"a","cwd":"c"})", "expected ident at line 1 column 9"},
        {R"({"x":01,"prompt":"a","cwd":"c"})", "invalid number at line 1 column 7"},
        {R"({"x":-,"prompt":"a","cwd":"c"})", "invalid number at line 1 column 7"},
    };
    for (const Case& c : cases) {
        auto job = deserialize_job(c.text);
        ASSERT_FALSE(job.ok()) << c.text;
        EXPECT_EQ(job.message(), c.message) << c.text;
    }
}

// A line of deeply nested arrays under an unknown key is refused, not recursed into.
TEST(DeserializeJob, RefusesDeepNestingWithoutOverflowing) {
    // 100000 brackets would overflow the stack of a recursive reader; the reader must instead stop
    // with the depth error.
    std::string text = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"prompt":"a","cwd":"c"})";
    auto job = deserialize_job(text);
    ASSERT_FALSE(job.ok());
    EXPECT_TRUE(job.message().starts_with("recursion limit exceeded at line 1 column ")) << job.message();
}

// Where the JSON parser underneath behaves otherwise (it steps over a byte order mark, stops at
// a NUL byte, reads a whole token before judging it, refuses numbers past a double's range),
// the record still answers with its own message and position.
TEST(DeserializeJob, KeepsItsMessagesWhereTheParserDiffers) {
    struct Case {
        std::string text;
        const char* message;
    };
    const std::string deep =
        R"({"x":)" + std::string(129, '[') + "1" + std::string(129, ']') + R"(,"prompt":"a","cwd":"c"})";
    const Case cases[] = {
        {"\xEF\xBB\xBF{\"prompt\":\"a\",\"cwd\":\"c\"}", "expected value at line 1 column 1"},
        {std::string("{\"prompt\":\"a\",\"cwd\":\"c\"}\0", 25), "trailing characters at line 1 column 25"},
        {std::string("{\"prompt\":\"a\",\0\"cwd\":\"c\"}", 25), "key must be a string at line 1 column 15"},
        {R"({"prompt" "a\q"})", "expected `:` at line 1 column 11"},
        {R"({"prompt":"a" -"cwd"})", "expected `,` or `}` at line 1 column 15"},
        {R"({"prompt":"a","cwd":"c","maxTurns":08)", "invalid number at line 1 column 37"},
        {R"({"prompt":"a","cwd":"c","timeout":1e999})",
         "invalid type: floating point `1e999`, expected u32 at line 1 column 39"},
        {R"({"x":1e999,"prompt":"a","cwd":"c"})", "number out of range at line 1 column 10"},
        {R"({"prompt":"a","cwd":"c","maxTurns":99999999999999999999999})",
         "invalid value: integer `99999999999999999999999`, expected u32 at line 1 column 58"},
        {R"({"prompt":"\ud800\u0041","cwd":"c"})", "lone leading surrogate in hex escape at line 1 column 23"},
        {"{\"prompt\":\"\xe2\x82\",\"cwd\":\"c\"}", "invalid unicode code point at line 1 column 12"},
        {R"({"kind":[1,2],"prompt":"a","cwd":"c"})",
         "invalid type: sequence, expected `run` or `telegram` at line 1 column 13"},
        {deep, "recursion limit exceeded at line 1 column 134"},
    };
    for (const Case& c : cases) {
        auto job = deserialize_job(c.text);
        ASSERT_FALSE(job.ok()) << c.text;
        EXPECT_EQ(job.message(), c.message) << c.text;
    }
    std::string allowed =
        R"({"x":)" + std::string(128, '[') + "1" + std::string(128, ']') + R"(,"prompt":"a","cwd":"c"})";
    EXPECT_TRUE(deserialize_job(allowed).ok());
}

// Each record must serialize without a newline, read back equal, and serialize again to the same
// bytes. The cases include every control character, a Windows-style path and a 100000-character
// prompt.
TEST(Job, RoundTripGivesTheSameRecordAndBytes) {
    std::string all_controls;
    for (int c = 0; c < 0x20; ++c) all_controls += static_cast<char>(c);
    const Job jobs[] = {
        {.prompt = "  spazi e\nrighe  \n", .cwd = "/tmp/cartella con spazi", .yes = true, .maxTurns = 1000},
        {.kind = JobKind::Telegram,
         .prompt = all_controls + "\"\\/\x7f" + "ciò 😀",
         .cwd = "C:\\a",
         .ask = true,
         .timeout = 600},
        {.prompt = std::string(100000, 'x'), .cwd = ""},
    };
    for (const Job& job : jobs) {
        std::string line = serialize_job(job);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        // The newline is added back the way a line-based reader would see it; the reader must
        // accept it.
        auto back = deserialize_job(line + "\n");
        ASSERT_TRUE(back.ok()) << back.message();
        EXPECT_EQ(*back, job);
        EXPECT_EQ(serialize_job(*back), line);
    }
}

}  // namespace
}  // namespace pelmora
