// The bridge adapters: argument names and order, reply shapes, raw bodies.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "bridge/desktop.h"
#include "files/byte_transfers.h"
#include "files/files.h"
#include "files/fs_commands.h"
#include "support/temp_tree.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::DataHome;
using testing::TempTree;

class NullDesktop : public Desktop {
public:
    std::vector<std::string> opened;
    Result<void> open_path(const std::string& p) override {
        opened.push_back(p);
        return {};
    }
    Result<void> reveal_path(const std::string&) override { return {}; }
    Result<void> open_in_text_editor(const std::string&) override { return {}; }
    Result<void> set_close_to_tray(bool) override { return {}; }
    void keep_awake(bool) override {}
    void request_exit(int) override {}
};

class NullEvents : public EventSink {
public:
    void emit(std::string_view, Json) override {}
};

// The file commands never touch the managed states; they are stand-ins only.
struct Shell {
    alignas(std::max_align_t) unsigned char unused[64]{};
    NullEvents events;
    NullDesktop desktop;
    ByteTransfers transfers{TransferBounds{.max_total = 256u << 20}};
    Services services{*reinterpret_cast<McpState*>(unused),
                      *reinterpret_cast<CmdState*>(unused),
                      *reinterpret_cast<LiveState*>(unused),
                      *reinterpret_cast<HeadlessState*>(unused),
                      events,
                      desktop,
                      transfers};

    CommandResult call(CommandResult (*body)(Services&, const Args&), std::string_view name, Payload payload) {
        Args args(name, payload);
        return body(services, args);
    }
};

Json json_of(const CommandResult& r) {
    if (const auto* text = std::get_if<JsonText>(&r.value())) return Json::parse(text->text);
    return std::get<Json>(r.value());
}

TEST(FsCommands, JsonRoundTrip) {
    DataHome home;
    TempTree t;
    Shell shell;
    const std::string root = t.str();
    ASSERT_TRUE(
        shell.call(fs_write_command, "fs_write", Json{{"root", root}, {"path", "a/b.txt"}, {"content", "ciao\n"}})
            .ok());
    EXPECT_EQ(json_of(shell.call(fs_read_command, "fs_read", Json{{"root", root}, {"path", "a/b.txt"}})), "ciao\n");
    EXPECT_TRUE(json_of(shell.call(fs_read_command, "fs_read", Json{{"root", root}, {"path", "nope"}})).is_null());
    EXPECT_EQ(std::get<Bytes>(
                  shell.call(fs_read_bytes_command, "fs_read_bytes", Json{{"root", root}, {"path", "a/b.txt"}}).value())
                  .data,
              "ciao\n");
    EXPECT_EQ(json_of(shell.call(fs_list_command, "fs_list", Json{{"root", root}, {"path", ""}, {"recursive", true}})),
              Json::parse(R"([{"name":"a","path":"a","isDir":true,"size":0},
                              {"name":"b.txt","path":"a/b.txt","isDir":false,"size":5}])"));
    EXPECT_EQ(
        json_of(shell.call(fs_search_command, "fs_search", Json{{"root", root}, {"query", "CIAO"}, {"limit", 101}})),
        Json::parse(R"([{"path":"a/b.txt","line":1,"text":"ciao"}])"));
    ASSERT_TRUE(shell.call(fs_delete_command, "fs_delete", Json{{"root", root}, {"path", "a"}}).ok());
    EXPECT_FALSE(fs::exists(t / "a"));

    // `root` left out means the data folder; `recursive` null is an argument error.
    ASSERT_TRUE(shell.call(fs_write_command, "fs_write", Json{{"path", "x.json"}, {"content", "{}"}}).ok());
    EXPECT_TRUE(fs::exists(home.data_dir() / "x.json"));
    EXPECT_EQ(shell.call(fs_list_command, "fs_list", Json{{"path", ""}, {"recursive", nullptr}}).message(),
              "invalid args `recursive` for command `fs_list`: invalid type: null, expected a boolean");
    EXPECT_EQ(json_of(shell.call(data_dir_command, "data_dir", Json::object())), home.data_dir().string());
}

// A page of paths is written out as JSON text by hand: names that need escapes arrive whole.
TEST(FsCommands, PathsPageKeepsNamesThatNeedEscapes) {
    TempTree t;
    Shell shell;
    t.write("a\"b\\c\td.txt", "");
    t.write("\xC3\xA8/\xE2\x80\xA8.md", "");
    Json page = json_of(shell.call(fs_list_command, "fs_list",
                                   Json{{"root", t.str()}, {"path", ""}, {"recursive", true}, {"pathsAfter", ""}}));
    EXPECT_EQ(page, (Json{{"paths", Json::array({"a\"b\\c\td.txt", "\xC3\xA8/\xE2\x80\xA8.md"})}, {"complete", true}}));
}

// Past the 5000-entry cap a paged listing says it was cut short and goes on after the last
// name; a search that names a folder searches that folder, however far the root's listing
// would have reached.
TEST(FsCommands, PagesAndFoldersPastTheListingCap) {
    TempTree t;
    Shell shell;
    const std::string root = t.str();
    char name[16];
    for (int i = 0; i <= 5000; ++i) {
        std::snprintf(name, sizeof name, "f%04d.txt", i);
        t.write(fs::path("many") / name, "");
    }
    t.write("z/needle.txt", "the needle\n");

    auto list = [&](Json args) { return json_of(shell.call(fs_list_command, "fs_list", std::move(args))); };
    Json bare = list({{"root", root}, {"path", "many"}, {"recursive", false}});
    ASSERT_TRUE(bare.is_array());
    EXPECT_EQ(bare.size(), 5000u);
    Json first = list({{"root", root}, {"path", "many"}, {"recursive", false}, {"after", ""}});
    EXPECT_EQ(first["entries"].size(), 5000u);
    EXPECT_EQ(first["complete"], false);
    Json rest =
        list({{"root", root}, {"path", "many"}, {"recursive", false}, {"after", first["entries"].back()["name"]}});
    EXPECT_EQ(rest, Json::parse(R"({"entries":[{"name":"f5000.txt","path":"many/f5000.txt","isDir":false,"size":0}],
                                    "complete":true})"));
    // A page of the files' paths only goes on after any path answered, however deep.
    EXPECT_EQ(list({{"root", root}, {"path", ""}, {"recursive", true}, {"pathsAfter", "many/f4999.txt"}}),
              Json::parse(R"({"paths":["many/f5000.txt","z/needle.txt"],"complete":true})"));

    auto search = [&](Json args) { return json_of(shell.call(fs_search_command, "fs_search", std::move(args))); };
    EXPECT_EQ(search({{"root", root}, {"query", "needle"}, {"limit", 5000}}), Json::array());
    const Json hit = Json::parse(R"([{"path":"z/needle.txt","line":1,"text":"the needle"}])");
    struct Case {
        std::string path;
        Json hits;
        bool complete;
    };
    const Case cases[] = {
        {"", Json::array(), false},  // the root's listing stops inside "many"
        {"z", hit, true},
        {"z/needle.txt", hit, true},  // a file is searched alone
        {"nowhere", Json::array(), true},
    };
    for (const Case& c : cases) {
        Json found = search({{"root", root}, {"query", "needle"}, {"limit", 5000}, {"path", c.path}});
        EXPECT_EQ(found["hits"], c.hits) << c.path;
        EXPECT_EQ(found["complete"], c.complete) << c.path;
    }

    // A named folder that is a link leading out of the root is refused, not searched.
    TempTree outside;
    outside.write("secret.txt", "needle\n");
    fs::create_directory_symlink(outside.path(), t / "away");
    EXPECT_EQ(shell
                  .call(fs_search_command, "fs_search",
                        Json{{"root", root}, {"query", "needle"}, {"limit", 10}, {"path", "away"}})
                  .message(),
              "Percorso fuori dalla cartella consentita: away");
}

// A failed system call reaches the page after the Italian statement of what failed; the
// bodies' own Italian texts pass unchanged.
TEST(FsCommands, SystemFailuresSayInItalianWhatFailedFirst) {
    TempTree t;
    t.write("locked/secret.txt", "s");
    fs::permissions(t / "locked", fs::perms::none);
    Shell shell;
    const std::string root = t.str();
    const std::string denied = ": openat: Permission denied (os error 13)";
    testing::with_permissions_enforced(t, [&] {
        struct Case {
            CommandResult (*body)(Services&, const Args&);
            const char* name;
            Json args;
            std::string text;
        };
        const Case cases[] = {
            {fs_read_command,
             "fs_read",
             {{"root", root}, {"path", "locked/secret.txt"}},
             "Impossibile leggere «locked/secret.txt»" + denied},
            {fs_read_bytes_command,
             "fs_read_bytes",
             {{"root", root}, {"path", "locked/secret.txt"}},
             "Impossibile leggere «locked/secret.txt»" + denied},
            {fs_list_command,
             "fs_list",
             {{"root", root}, {"path", "locked"}, {"recursive", false}},
             "Impossibile elencare «locked»" + denied},
            {fs_write_command,
             "fs_write",
             {{"root", root}, {"path", "locked/new.txt"}, {"content", "x"}},
             "Impossibile scrivere «locked/new.txt»" + denied},
            {fs_delete_command,
             "fs_delete",
             {{"root", root}, {"path", "locked/secret.txt"}},
             "Impossibile eliminare «locked/secret.txt»" + denied},
            {fs_write_command,
             "fs_write",
             {{"root", root}, {"path", "locked"}, {"content", "x"}},
             "«locked» è una cartella"},
        };
        for (const Case& c : cases) EXPECT_EQ(shell.call(c.body, c.name, c.args).message(), c.text) << c.name;
    });
}

// A plain byte write answers the identity of the file it put in place, and a read naming
// `stampOf` gives the identity of that file now, so a cache cut from the written file can
// tell without reading it whether the file is still the one it was cut from.
TEST(FsCommands, WriteIdentityMatchesTheFileUntilReplaced) {
    DataHome home;
    Shell shell;
    auto write = [&](const std::string& bytes) {
        auto r = shell.call(data_write_bytes_command, "data_write_bytes",
                            RawBody{.bytes = bytes, .headers = {{"path", "chats%2Fa.json"}}});
        return json_of(r).get<std::string>();
    };
    auto stamped = [&](const std::string& path, const std::string& of) {
        auto r = shell.call(fs_read_bytes_command, "fs_read_bytes",
                            Json{{"root", nullptr}, {"path", path}, {"stampOf", of}});
        EXPECT_TRUE(r.ok()) << r.message();
        return r.ok() ? std::get<Bytes>(r.value()).data : std::string();
    };
    const std::string first = write("{\"a\":1}");
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(write_data_bytes("chats%2Fa.tail", "tail").ok());
    // The other file's identity, then the bytes read; the file read itself when it is the one named.
    EXPECT_EQ(stamped("chats/a.tail", "chats/a.json"), first + "\ntail");
    EXPECT_EQ(stamped("chats/a.json", "chats/a.json"), first + "\n{\"a\":1}");
    EXPECT_EQ(stamped("chats/a.tail", "chats/none.json"), "none\ntail");
    // Another write of the same size, as another program would make it, is another file.
    const std::string second = write("{\"a\":2}");
    EXPECT_NE(second, first);
    EXPECT_EQ(stamped("chats/a.tail", "chats/a.json"), second + "\ntail");
    // Without `stampOf` the reply is the bytes alone.
    EXPECT_EQ(std::get<Bytes>(
                  shell.call(fs_read_bytes_command, "fs_read_bytes", Json{{"root", nullptr}, {"path", "chats/a.tail"}})
                      .value())
                  .data,
              "tail");
}

// A large file reaches the page in ranges: each reply says which file it was cut from and how
// large that file is, so a reader knows when it has all of it and that all of it is one file.
TEST(FsCommands, ReadsInRanges) {
    DataHome home;
    Shell shell;
    home.tree().write("data/Pelmora/k/a.json", "0123456789");
    auto range = [&](Json offset, Json length, Json stamp_of = nullptr) {
        return shell.call(fs_read_bytes_command, "fs_read_bytes",
                          Json{{"root", nullptr},
                               {"path", "k/a.json"},
                               {"stampOf", stamp_of},
                               {"offset", offset},
                               {"length", length}});
    };
    auto bytes_of = [](const CommandResult& r) { return r.ok() ? std::get<Bytes>(r.value()).data : r.message(); };
    struct stat st;
    ASSERT_EQ(::stat((home.data_dir() / "k/a.json").c_str(), &st), 0);
    const std::string head = file_identity(st) + "\n10\n";
    EXPECT_EQ(bytes_of(range(0, 4)), head + "0123");
    EXPECT_EQ(bytes_of(range(8, 4)), head + "89");
    EXPECT_EQ(bytes_of(range(10, 4)), head);
    EXPECT_EQ(bytes_of(range(99, 4)), head);
    // Replaced meanwhile: another identity and size.
    ASSERT_TRUE(write_data_bytes("k%2Fa.json", "abc").ok());
    EXPECT_NE(bytes_of(range(4, 4)), head);
    EXPECT_TRUE(bytes_of(range(0, 4)).ends_with("\n3\nabc"));
    // Both bounds or neither, and a range of the file itself only.
    for (const auto& r : {range(0, nullptr), range(nullptr, 4), range(0, 4, "k/a.json")})
        EXPECT_EQ(r.message(), "Intervallo di lettura non valido");
    // A file past the byte read's cap is as refused in ranges as whole.
    {
        std::FILE* f = std::fopen((home.data_dir() / "k/big.bin").c_str(), "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::ftruncate(::fileno(f), (21 << 20)), 0);
        std::fclose(f);
    }
    auto big = shell.call(fs_read_bytes_command, "fs_read_bytes",
                          Json{{"root", nullptr}, {"path", "k/big.bin"}, {"offset", 0}, {"length", 4}});
    EXPECT_EQ(big.message(), "«k/big.bin» è troppo grande (21 MB, massimo 20 MB)");
}

// The pieces of one transfer through the command: null until the last, which answers as a
// write in one go does.
TEST(FsCommands, WritesInPieces) {
    DataHome home;
    Shell shell;
    auto piece = [&](const std::string& bytes, const char* index, bool last, const char* expected = nullptr) {
        std::map<std::string, std::string> headers{{"path", "k%2Fb.json"}, {"transfer", "t1"}, {"piece", index}};
        if (last) headers["last"] = "1";
        if (expected) headers["expected"] = expected;
        return shell.call(data_write_bytes_command, "data_write_bytes", RawBody{.bytes = bytes, .headers = headers});
    };
    EXPECT_TRUE(json_of(piece("ab", "0", false)).is_null());
    auto last = piece("cd", "1", true);
    ASSERT_TRUE(last.ok()) << last.message();
    struct stat st;
    ASSERT_EQ(::stat((home.data_dir() / "k/b.json").c_str(), &st), 0);
    EXPECT_EQ(json_of(last), file_identity(st));
    EXPECT_EQ(testing::read_all(home.data_dir() / "k/b.json"), "abcd");
    // With `expected`, the last answers whether it wrote.
    EXPECT_TRUE(json_of(piece("x", "0", false, "none")).is_null());
    EXPECT_EQ(json_of(piece("y", "1", true, "none")), Json(false));
    EXPECT_EQ(testing::read_all(home.data_dir() / "k/b.json"), "abcd");
    EXPECT_EQ(piece("z", "x", true).message(), "Trasferimento del file non valido");
}

TEST(FsCommands, RawBodyAndOpeners) {
    DataHome home;
    Shell shell;
    auto written = shell.call(data_write_bytes_command, "data_write_bytes",
                              RawBody{.bytes = std::string("\0\1", 2), .headers = {{"path", "images%2Fx.png"}}});
    ASSERT_TRUE(written.ok()) << written.message();
    EXPECT_EQ(testing::read_all(home.data_dir() / "images/x.png"), std::string("\0\1", 2));
    EXPECT_EQ(shell.call(data_write_bytes_command, "data_write_bytes", Json{{"path", "x"}}).message(),
              "Contenuto del file non valido");
    EXPECT_EQ(shell.call(data_write_bytes_command, "data_write_bytes", RawBody{.bytes = "x"}).message(),
              "Percorso mancante");
    // A failed write names the path as the person knows it, not as the header carried it.
    home.tree().write("data/Pelmora/notes", "a file, not a folder");
    auto failed = shell.call(data_write_bytes_command, "data_write_bytes",
                             RawBody{.bytes = "x", .headers = {{"path", "notes%2Fa%20b.json"}}});
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.message().starts_with("Impossibile scrivere «notes/a b.json»")) << failed.message();

    ASSERT_TRUE(shell.call(open_data_dir_command, "open_data_dir", Json{{"path", nullptr}}).ok());
    EXPECT_EQ(shell.desktop.opened, std::vector<std::string>{home.data_dir().string()});
    EXPECT_EQ(shell.call(open_config_command, "open_config", Json::object()).message(),
              "config.json non esiste ancora");
    EXPECT_EQ(shell.call(memory_open_command, "memory_open", Json{{"root", nullptr}, {"reveal", false}}).message(),
              "MEMORY.md non esiste ancora");
    EXPECT_EQ(json_of(shell.call(find_agents_md_command, "find_agents_md", Json{{"root", home.data_dir().string()}})),
              Json::array());
    EXPECT_EQ(shell.call(skill_install_command, "skill_install", Json{{"src", "/nonexistent"}}).message(),
              "Cartella non trovata: realpath: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pelmora
