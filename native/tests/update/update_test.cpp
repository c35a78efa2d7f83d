// Accepting a downloaded update: versions, digest and signature, the installer file.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "update/update_run.h"

namespace pelmora {
namespace {

// Each row gives the offered version, the installed one, and whether the offered one must count as
// newer; the rows cover a leading v or V, an extra piece, suffixes after a dash or plus, an empty
// string and a piece too large to read.
TEST(UpdateVersions, NewerTable) {
    struct Case {
        const char* offered;
        const char* installed;
        bool newer;
    };
    const Case cases[] = {
        {"v0.3.16", "0.3.15", true},
        {"0.3.15", "0.3.15", false},
        {"0.4", "0.3.15", true},
        {"0.3.15.1", "0.3.15", true},
        {"0.3.15-beta", "0.3.15", false},
        {"0.3.14", "0.3.15", false},
        {"1.0/../x y", "0.3.15", true},
        {"", "0.3.15", false},
        {"0.3.15+build7", "0.3.15", false},
        {"99999999999999999999999.1", "0.3.15", false},  // an overflowing piece counts 0
        // The page and the shell read versions by one rule: a capital V is dropped too.
        {"V1.0", "0.3.15", true},
    };
    // The offered string is streamed with each check so that a failing row names itself.
    for (const Case& c : cases) EXPECT_EQ(is_newer_version(c.offered, c.installed), c.newer) << c.offered;
    EXPECT_EQ(sanitize_version("1.0/../x y"), "1.0..xy");
    // The length 3 is given because the leading zero byte would otherwise end the string before
    // the other two bytes.
    EXPECT_EQ(to_hex_lower(std::string("\x00\xAB\xff", 3)), "00abff");
}

class UpdateSignature : public ::testing::Test {
protected:
    void SetUp() override {
        // sodium_init returns 1 when already initialised and -1 on failure, so only a negative
        // result stops the test.
        ASSERT_GE(sodium_init(), 0);
        // A fresh key pair is made for each test, so every signature here is made by this fixture.
        crypto_sign_keypair(pk, sk);
        // The key text is the base64 public key with a trailing line feed.
        key = base64(std::string(reinterpret_cast<char*>(pk), sizeof pk)) + "\n";
    }
    static std::string base64(std::string_view bytes) {
        std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        // sodium_base64_ENCODED_LEN counts the terminating NUL, so this drops it and keeps only
        // the base64 characters.
        out.resize(out.size() - 1);
        return out;
    }
    std::string digest(std::string_view bytes) {
        unsigned char d[32];
        crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        return to_hex_lower(std::string_view(reinterpret_cast<char*>(d), 32));
    }
    // `length` below 64 cuts the signature short, giving a well-formed base64 signature that must
    // still be refused.
    std::string sign(std::string_view text, size_t length = 64) {
        unsigned char sig[64];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
        return base64(std::string_view(reinterpret_cast<char*>(sig), length));
    }
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    std::string key;
    const std::string installer = "#!/bin/sh\nexit 0\n";
};

TEST_F(UpdateSignature, VerifiesDigestAndSignatureOverTheLowerCaseDigest) {
    std::string sha = digest(installer);
    // The signed text is "pelmora-update", the version and the lower-case hex digest, one per
    // line.
    std::string good = sign("pelmora-update\n0.4.0\n" + sha);
    EXPECT_TRUE(verify_update(installer, "0.4.0", sha, good, key).ok());

    const std::string refused = "Aggiornamento non valido: firma o file non corrispondono.";
    // One extra byte changes the installer's digest, and another version changes the signed text;
    // both must give the same refusal as a short or unreadable signature.
    EXPECT_EQ(verify_update(installer + "x", "0.4.0", sha, good, key).message(), refused);
    EXPECT_EQ(verify_update(installer, "0.4.1", sha, good, key).message(), refused);
    EXPECT_EQ(verify_update(installer, "0.4.0", sha, sign("pelmora-update\n0.4.0\n" + sha, 63), key).message(),
              refused);
    EXPECT_EQ(verify_update(installer, "0.4.0", sha, "not base64!", key).message(), refused);
    // An empty key, or one decoding to only three bytes ("AAAA"), counts as updates not being
    // configured, not as a bad signature.
    EXPECT_EQ(verify_update(installer, "0.4.0", sha, good, "").message(), "Aggiornamenti non configurati");
    EXPECT_EQ(verify_update(installer, "0.4.0", sha, good, "AAAA\n").message(), "Aggiornamenti non configurati");
    // 32 bytes that are not a point of the curve.
    std::string not_a_point(32, '\xff');
    not_a_point[31] = '\x7f';
    EXPECT_EQ(verify_update(installer, "0.4.0", sha, good, base64(not_a_point)).message(),
              "Chiave degli aggiornamenti non valida");
}

// Stands in for the launcher: it records the path install_update passes and starts nothing.
std::string g_launched;
Result<void> record_launch(const std::string& path) {
    g_launched = path;
    return {};
}
// Its text must reappear after the prefix of the launch failure message.
Result<void> failing_launch(const std::string&) { return make_error("Permission denied (os error 13)"); }

// The installer's folders go to the temporary folder: the test points it at one of its own,
// so it sees what a failure leaves and leaves nothing behind itself.
class PrivateTemp {
public:
    // mkdtemp fills in the XXXXXX of the writable array, and TMPDIR is pointed at the folder it
    // makes until the destructor puts the old value back.
    PrivateTemp() {
        char name[] = "/tmp/pelmora-update-test-XXXXXX";
        folder_ = mkdtemp(name);
        const char* old = std::getenv("TMPDIR");
        if (old) old_ = old;
        setenv("TMPDIR", folder_.c_str(), 1);
    }
    ~PrivateTemp() {
        if (old_) setenv("TMPDIR", old_->c_str(), 1);
        else unsetenv("TMPDIR");
        std::filesystem::remove_all(folder_);
    }
    // Counts only the folder's top-level entries, one for each installer folder left behind.
    size_t entries() const {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder_), {}));
    }

private:
    std::string folder_;
    std::optional<std::string> old_;
};

TEST_F(UpdateSignature, InstallWritesAPrivateFileAndStartsIt) {
    PrivateTemp temp;
    std::string sha = digest(installer);
    for (char& c : sha) c = static_cast<char>(std::toupper(c));  // an upper-case header matches too
    // The request holds an upper-case digest while the signature covers the lower-case one, so the
    // check must compare digests case-insensitively.
    UpdateRequest request{installer, "1.0/../x y", sha, ""};
    std::string lower = digest(installer);
    request.signature = sign("pelmora-update\n1.0/../x y\n" + lower);

    auto path = install_update(request, key, "0.3.15", record_launch);
    ASSERT_TRUE(path.ok()) << path.message();
    EXPECT_EQ(g_launched, *path);
    // The file name carries the version as sanitize_version cleans it: "1.0/../x y" becomes
    // "1.0..xy".
    EXPECT_EQ(std::filesystem::path(*path).filename(), "Pelmora-update-1.0..xy");
    struct stat folder, file;
    ASSERT_EQ(stat(std::filesystem::path(*path).parent_path().c_str(), &folder), 0);
    ASSERT_EQ(stat(path->c_str(), &file), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0700u);
    std::ifstream in(*path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), installer);

    // The successful install leaves exactly one folder; after the failed launch the count is still
    // one.
    EXPECT_EQ(temp.entries(), 1u);
    // An installer that cannot be started leaves no folder behind.
    EXPECT_EQ(install_update(request, key, "0.3.15", failing_launch).message(),
              "Avvio dell'installer non riuscito: Permission denied (os error 13)");
    EXPECT_EQ(temp.entries(), 1u);
    // With the offered version equal to the installed one, the request is refused before any
    // launch.
    request.version = "0.3.15";
    EXPECT_EQ(install_update(request, key, "0.3.15", record_launch).message(),
              "La versione 0.3.15 non è più nuova di quella installata (0.3.15).");
}

TEST(UpdateRun, LaunchesADetachedInstallerWithItsArguments) {
    auto folder = std::filesystem::temp_directory_path() / ("pelmora-launch-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    auto script = folder / "installer";
    auto out = folder / "args";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" > '" << out.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ASSERT_TRUE(launch_installer(script.string()).ok());
    // Polls for up to 100 × 20 ms = 2 s, since the installer runs detached and its output appears
    // later.
    for (int i = 0; i < 100 && !std::filesystem::exists(out); ++i) usleep(20000);
    // The file exists once the shell opens the redirect, perhaps before echo has written, so this
    // waits a little longer.
    usleep(50000);
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "/P /UPDATE /R");
    // A path with no file behind it must make launching fail.
    EXPECT_FALSE(launch_installer((folder / "missing").string()).ok());
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace pelmora
