// Reading a command's arguments: the type table and the rejections that name key and command.
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "bridge/bridge.h"

namespace pelmora {
namespace {

// Builds Args for command "fs_list" and returns "ok" or the refusal text, so tests compare whole
// messages.
std::string error_of(const Payload& payload, auto read) {
    Args args("fs_list", payload);
    auto result = read(args);
    return result.ok() ? "ok" : result.message();
}

// Each row reads key "k" as one type. For example, a missing key passes as text_or_null but fails
// as bool, the full u64 range is accepted, and i32 rejects values one past either bound.
TEST(Args, TypeTable) {
    struct Case {
        const char* json;
        const char* type;
        bool ok;
    };
    const Case cases[] = {
        {R"({"k":"x"})", "text", true},
        {R"({"k":null})", "text", false},
        {R"({"k":1})", "text", false},
        {R"({})", "text_or_null", true},
        {R"({"k":null})", "text_or_null", true},
        {R"({"k":false})", "text_or_null", false},
        {R"({"k":true})", "bool", true},
        {R"({"k":null})", "bool", false},
        {R"({})", "bool", false},
        {R"({"k":0})", "u64", true},
        {R"({"k":18446744073709551615})", "u64", true},
        {R"({"k":-1})", "u64", false},
        {R"({"k":1.5})", "u64", false},
        {R"({"k":2147483647})", "i32", true},
        {R"({"k":-2147483648})", "i32", true},
        {R"({"k":3000000000})", "i32", false},
        {R"({"k":-2147483649})", "i32", false},
        {R"({"k":["a","b"]})", "texts", true},
        {R"({"k":["a",1]})", "texts", false},
        {R"({"k":"a"})", "texts", false},
        {R"({"k":{"a":"b"}})", "map", true},
        {R"({"k":{"a":1}})", "map", false},
    };
    for (const Case& c : cases) {
        Payload payload = Json::parse(c.json);
        Args args("cmd_x", payload);
        std::string type = c.type;
        // Any type name not matched here falls through to text_map, which covers the "map" rows.
        bool ok = type == "text"           ? args.text("k").ok()
                  : type == "text_or_null" ? args.text_or_null("k").ok()
                  : type == "bool"         ? args.boolean("k").ok()
                  : type == "u64"          ? args.u64("k").ok()
                  : type == "i32"          ? args.i32("k").ok()
                  : type == "texts"        ? args.texts("k").ok()
                                           : args.text_map("k").ok();
        EXPECT_EQ(ok, c.ok) << c.json << " as " << c.type;
    }
}

// Three refusals: a missing key, a null where a boolean is needed, and a value asked of a raw
// bytes payload. Each names the key and the command.
TEST(Args, RejectionsNameTheKeyAndTheCommand) {
    EXPECT_EQ(error_of(Json::object(), [](Args& a) { return a.boolean("recursive"); }),
              "invalid args `recursive` for command `fs_list`: command fs_list missing required key recursive");
    EXPECT_EQ(error_of(Json{{"recursive", nullptr}}, [](Args& a) { return a.boolean("recursive"); }),
              "invalid args `recursive` for command `fs_list`: invalid type: null, expected a boolean");
    EXPECT_EQ(error_of(RawBody{"x", {}}, [](Args& a) { return a.text("path"); }),
              "invalid args `path` for command `fs_list`: command fs_list expected a value for key path but the IPC "
              "call used a bytes payload");
}

// A refusal quotes a long value only in part: a 1 MB text must not make a 1 MB error.
TEST(Args, RefusalsQuoteAtMostAFewHundredCharacters) {
    const std::string prefix = "invalid args `k` for command `cmd_x`: invalid type: string \"";
    std::string e_grave;
    // Two bytes per "è": 1,000 of them are 2,000 bytes, and the 400-byte quote is 200 characters.
    // The cut therefore counts characters, not bytes.
    for (int i = 0; i < 1'000; ++i) e_grave += "\xC3\xA8";
    struct Case {
        std::string value;
        std::string quoted;  // what the refusal quotes between the quotes
    };
    const Case cases[] = {
        {std::string(1'000'000, 'a'), std::string(200, 'a') + "…"},
        {std::string(200, 'b'), std::string(200, 'b')},  // short enough: whole
        {e_grave, e_grave.substr(0, 400) + "…"},         // cut between characters, not inside one
        {std::string(199, 'c') + "\xC3\xA8\xC3", std::string(199, 'c') + "\xC3\xA8…"},
    };
    for (const Case& c : cases) {
        Payload payload = Json{{"k", c.value}};
        // A text read as u64 gives an "invalid type" refusal that quotes the value.
        std::string error = Args("cmd_x", payload).u64("k").message();
        EXPECT_TRUE(error == prefix + c.quoted + "\", expected u64") << error.substr(0, 600);
        // Even with a truncated multi-byte input, the message must stay valid UTF-8.
        EXPECT_TRUE(is_valid_utf8(error));
    }
}

TEST(Args, RawBodyHeaders) {
    // Header values are returned as sent: "%2F" is not decoded and a tab is kept. The non-ASCII
    // bytes in sha256 make that header be refused with the caller's message.
    RawBody body{"bytes", {{"version", "1.2.3"}, {"path", "a%2Fb\tc"}, {"sha256", "caf\xC3\xA8"}, {"signature", ""}}};
    EXPECT_EQ(*Args::header(body, "version", "Versione mancante"), "1.2.3");
    EXPECT_EQ(*Args::header(body, "path", "Percorso mancante"), "a%2Fb\tc");
    EXPECT_EQ(Args::header(body, "sha256", "Hash mancante").message(), "Hash mancante");
    // An empty header value is present, not missing.
    EXPECT_EQ(*Args::header(body, "signature", "Firma mancante"), "");
    // A DEL byte also makes the header be refused with the given message.
    EXPECT_EQ(Args::header(RawBody{"", {{"path", "a\x7F"}}}, "path", "Percorso mancante").message(),
              "Percorso mancante");
    EXPECT_EQ(Args::header(body, "missing", "Percorso mancante").message(), "Percorso mancante");

    Payload json = Json::object();
    // A JSON payload has no raw body, so raw_body answers with the caller's message.
    EXPECT_EQ(Args("update_run", json).raw_body("Contenuto dell'aggiornamento non valido").message(),
              "Contenuto dell'aggiornamento non valido");
}

}  // namespace
}  // namespace pelmora
