// Data-folder writes sent in pieces: the target changes only when the last piece of an
// unbroken transfer arrives, and every broken transfer leaves the old file and nothing else.
#include "files/byte_transfers.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "files/record_swap.h"
#include "support/temp_tree.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DataHome;

const std::string kOld = "vecchio contenuto";
const std::string kPath = "knowledge%2Fkb%2Findex%2Fa.json";

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

std::size_t open_fds() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

std::string version_of(const fs::path& dir, const std::string& name) {
    UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return record_version_at(fd.get(), name).value();
}

struct Fixture {
    DataHome home;
    std::chrono::steady_clock::time_point now{};
    ByteTransfers transfers{TransferBounds{.max_total = 10, .max_open = 2, .idle = 60s}, [this] { return now; }};
    fs::path folder = home.data_dir() / "knowledge/kb/index";
    fs::path target = folder / "a.json";

    Fixture() { home.tree().write("data/Pelmora/knowledge/kb/index/a.json", kOld); }

    Result<std::optional<bool>> put(const std::string& id, std::uint64_t index, bool last, const std::string& bytes,
                                    const std::optional<std::string>& expected = std::nullopt,
                                    std::string* identity = nullptr) {
        return transfers.put(Piece{id, index, last}, kPath, expected, bytes, identity);
    }
};

TEST(ByteTransfers, TheTargetChangesOnlyWithTheLastPiece) {
    Fixture f;
    const std::size_t fds = open_fds();
    auto first = f.put("t1", 0, false, "abcd");
    ASSERT_TRUE(first.ok()) << first.message();
    EXPECT_FALSE(first->has_value());
    ASSERT_FALSE(f.put("t1", 1, false, "efgh")->has_value());
    // Until the last piece the old file stands, and nothing else shows in its folder.
    EXPECT_EQ(testing::read_all(f.target), kOld);
    EXPECT_EQ(names_in(f.folder), std::set<std::string>{"a.json"});
    std::string identity;
    auto last = f.put("t1", 2, true, "ij", std::nullopt, &identity);
    ASSERT_TRUE(last.ok()) << last.message();
    EXPECT_EQ(*last, std::optional<bool>(true));
    EXPECT_EQ(testing::read_all(f.target), "abcdefghij");
    EXPECT_EQ(names_in(f.folder), std::set<std::string>{"a.json"});
    struct stat st;
    ASSERT_EQ(::stat(f.target.c_str(), &st), 0);
    EXPECT_EQ(identity, file_identity(st));
    EXPECT_EQ(f.transfers.open_count(), 0u);
    EXPECT_EQ(open_fds(), fds);
    // A transfer of one piece is a whole write too, its folders made on the way.
    ASSERT_TRUE(f.transfers.put(Piece{"t2", 0, true}, "nuova%2Fb.bin", std::nullopt, "xy", nullptr).ok());
    EXPECT_EQ(testing::read_all(f.home.data_dir() / "nuova/b.bin"), "xy");
}

// Each broken transfer is an Italian error; the old file stays, nothing is left open or on
// the disk, and the transfer cannot go on.
TEST(ByteTransfers, ABrokenTransferReplacesNothing) {
    const std::string order = "Parte del file mancante, ripetuta o fuori ordine: il file non è stato scritto";
    const std::string unknown = "Trasferimento del file sconosciuto o scaduto: il file non è stato scritto";
    struct Case {
        const char* name;
        std::function<Result<std::optional<bool>>(Fixture&)> fault;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a piece repeated", [](Fixture& f) { return f.put("t", 1, true, "cd"); }, order},
        {"a piece skipped", [](Fixture& f) { return f.put("t", 3, true, "ef"); }, order},
        {"the first piece again", [](Fixture& f) { return f.put("t", 0, false, "ab"); }, order},
        {"past the total bound", [](Fixture& f) { return f.put("t", 2, true, "efghijk"); },
         "File troppo grande (massimo 10 byte)"},
        {"another target midway",
         [](Fixture& f) {
             return f.transfers.put(Piece{"t", 2, true}, "altro.json", std::nullopt, "ef", nullptr);
         },
         "Trasferimento del file non valido"},
        {"a pause past the idle bound",
         [](Fixture& f) {
             f.now += 61s;
             return f.put("t", 2, true, "ef");
         },
         unknown},
        {"the page gone",
         [](Fixture& f) {
             f.transfers.drop_all();
             return f.put("t", 2, true, "ef");
         },
         unknown},
    };
    for (const Case& c : cases) {
        Fixture f;
        const std::size_t fds = open_fds();
        ASSERT_FALSE(f.put("t", 0, false, "ab")->has_value()) << c.name;
        ASSERT_FALSE(f.put("t", 1, false, "cd")->has_value()) << c.name;
        auto broken = c.fault(f);
        ASSERT_FALSE(broken.ok()) << c.name;
        EXPECT_EQ(broken.message(), c.error) << c.name;
        EXPECT_EQ(testing::read_all(f.target), kOld) << c.name;
        EXPECT_EQ(names_in(f.folder), std::set<std::string>{"a.json"}) << c.name;
        EXPECT_EQ(f.transfers.open_count(), 0u) << c.name;
        EXPECT_EQ(open_fds(), fds) << c.name;
        // What would have come next finds no transfer.
        auto after = f.put("t", 2, true, "ef");
        EXPECT_EQ(after.ok() ? std::string("ok") : after.message(), unknown) << c.name;
        EXPECT_EQ(testing::read_all(f.target), kOld) << c.name;
    }
}

// With `expected`, the last piece replaces the file only while it still holds that version,
// as a write in one go does.
TEST(ByteTransfers, TheLastPieceChecksTheExpectedVersion) {
    Fixture f;
    const std::string held = version_of(f.folder, "a.json");
    ASSERT_FALSE(f.put("t", 0, false, "ab", held)->has_value());
    // Another writer replaces the file meanwhile.
    ASSERT_TRUE(write_data_bytes(kPath, "altro").ok());
    auto last = f.put("t", 1, true, "cd", held);
    ASSERT_TRUE(last.ok()) << last.message();
    EXPECT_EQ(*last, std::optional<bool>(false));
    EXPECT_EQ(testing::read_all(f.target), "altro");
    EXPECT_EQ(names_in(f.folder), std::set<std::string>{"a.json"});

    ASSERT_FALSE(f.put("v", 0, false, "ab", version_of(f.folder, "a.json"))->has_value());
    EXPECT_EQ(*f.put("v", 1, true, "cd", version_of(f.folder, "a.json")), std::optional<bool>(true));
    EXPECT_EQ(testing::read_all(f.target), "abcd");
    // The version named must be the same on every piece.
    ASSERT_FALSE(f.put("w", 0, false, "ab", version_of(f.folder, "a.json"))->has_value());
    EXPECT_EQ(f.put("w", 1, true, "cd", std::nullopt).message(), "Trasferimento del file non valido");
    EXPECT_EQ(testing::read_all(f.target), "abcd");
}

TEST(ByteTransfers, OpenTransfersAreBounded) {
    Fixture f;
    ASSERT_FALSE(f.put("a", 0, false, "1")->has_value());
    ASSERT_FALSE(f.put("b", 0, false, "2")->has_value());
    EXPECT_EQ(f.put("c", 0, false, "3").message(),
              "Troppi file in scrittura nello stesso momento (massimo 2): riprova tra poco");
    // One abandoned transfer gives its place once it has been idle past the bound.
    f.now += 30s;
    ASSERT_FALSE(f.put("b", 1, false, "2")->has_value());
    f.now += 31s;
    ASSERT_FALSE(f.put("c", 0, false, "3")->has_value());
    EXPECT_EQ(f.transfers.open_count(), 2u);
    EXPECT_EQ(*f.put("b", 2, true, "x"), std::optional<bool>(true));
    EXPECT_EQ(testing::read_all(f.target), "22x");
    // A piece of a transfer never begun finds none.
    EXPECT_EQ(f.put("z", 3, true, "x").message(),
              "Trasferimento del file sconosciuto o scaduto: il file non è stato scritto");
    // A single piece past the total bound is refused at the door.
    EXPECT_EQ(f.put("d", 0, true, std::string(11, 'x')).message(), "File troppo grande (massimo 10 byte)");
}

TEST(ByteTransfers, PieceHeaders) {
    struct Case {
        std::optional<std::string> transfer, index, last;
        std::optional<Piece> piece;  // nullopt with ok: a write in one go
        bool ok = true;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"k-9_Z", "0", std::nullopt, Piece{"k-9_Z", 0, false}},
        {"t", "12", "1", Piece{"t", 12, true}},
        {"t", "3", "0", Piece{"t", 3, false}},
        {std::nullopt, "0", std::nullopt, std::nullopt, false},
        {"t", std::nullopt, "1", std::nullopt, false},
        {"t", "01", std::nullopt, std::nullopt, false},
        {"t", "-1", std::nullopt, std::nullopt, false},
        {"t", "1000000000", std::nullopt, std::nullopt, false},
        {"t", "1", "si", std::nullopt, false},
        {"", "0", std::nullopt, std::nullopt, false},
        {"a/b", "0", std::nullopt, std::nullopt, false},
        {std::string(65, 'a'), "0", std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        auto piece = piece_of(c.transfer, c.index, c.last);
        ASSERT_EQ(piece.ok(), c.ok) << c.transfer.value_or("-") << " " << c.index.value_or("-");
        if (!c.ok) {
            EXPECT_EQ(piece.message(), "Trasferimento del file non valido");
            continue;
        }
        ASSERT_EQ(piece->has_value(), c.piece.has_value());
        if (c.piece) {
            EXPECT_EQ((*piece)->transfer, c.piece->transfer);
            EXPECT_EQ((*piece)->index, c.piece->index);
            EXPECT_EQ((*piece)->last, c.piece->last);
        }
    }
}

}  // namespace
}  // namespace pelmora
