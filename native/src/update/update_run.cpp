/*
 * Installs a downloaded update in a fixed order. update_run_command reads the raw request body and
 * its version, sha256 and signature headers. install_update first refuses any version that is not
 * newer than the running one. verify_update then checks the SHA-256 of the bytes and an Ed25519
 * signature, made with the release key, over a text built from the version and that digest. Only
 * after both pass are the bytes written into a fresh private temporary folder, flushed and handed
 * to the launch function; the folder is removed on every failure before the launch and kept once
 * the installer runs, after which the desktop is asked to exit.
 */
#include "update/update_run.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/write_all.h"
#include "bridge/desktop.h"
#include "proc/process.h"
#include "update/update_key.h"

namespace pelmora {

namespace {

// A wrong digest, a malformed signature and a failed verification all give this same text.
constexpr const char* kInvalidUpdate = "Aggiornamento non valido: firma o file non corrispondono.";

// Strips white space at both ends only: "  ab c\n" gives "ab c", and an all-blank input gives an
// empty string.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// Strict standard Base64 with canonical padding.
std::optional<std::string> base64_decode(std::string_view text) {
    // Base64 decodes to at most three bytes per four characters, so a buffer as long as the text
    // always fits; it is shrunk to the real length below.
    std::string out(text.size(), '\0');
    size_t length = 0;
    const char* end = nullptr;
    // With no ignore set, decoding stops at the first character outside the alphabet. The end
    // check turns that stop into a refusal, so a trailing line end or junk fails instead of being
    // dropped. This is why the key text is trimmed first.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

}  // namespace

// Traced: "v2..x.7+b" loses the "v", is cut at "+" to "2..x.7", and splits into "2", "", "x", "7",
// giving {2, 0, 0, 7}.
std::vector<std::uint64_t> parse_version(std::string_view text) {
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    text = text.substr(0, text.find_first_of("-+"));
    std::vector<std::uint64_t> parts;
    for (;;) {
        size_t dot = text.find('.');
        std::string_view piece = text.substr(0, dot);
        std::uint64_t value = 0;
        bool ok = !piece.empty();
        for (char c : piece) {
            if (c < '0' || c > '9') ok = false;
            else if (ok && value > (UINT64_MAX - (c - '0')) / 10) ok = false;
            else if (ok) value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        parts.push_back(ok ? value : 0);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

// Missing parts count 0. "1.2" against "1.2.0" is equal and gives false, so the same version is
// never offered as newer. "1.10" against "1.9" gives true, because parts compare as numbers.
bool is_newer_version(std::string_view offered, std::string_view installed) {
    auto a = parse_version(offered), b = parse_version(installed);
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        std::uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

// Dropping "/" and other characters keeps the file name inside the update folder: "1.0/../x"
// becomes "1.0..x".
std::string sanitize_version(std::string_view version) {
    std::string out;
    for (char c : version) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') out += c;
    }
    return out;
}

// Each byte gives two digits, high half first: 0xA5 gives "a5", and a 32-byte SHA-256 digest gives
// 64 characters.
std::string to_hex_lower(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

Result<void> verify_update(std::string_view bytes, std::string_view version, std::string_view sha256_lower,
                           std::string_view signature, std::string_view key_text) {
    if (sodium_init() < 0) return make_error("Aggiornamenti non configurati");
    // Only the key is trimmed, because the stored key ends with a line end. The signature must
    // already be exact Base64.
    auto key = base64_decode(trim(key_text));
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return make_error("Aggiornamenti non configurati");
    // Refuses 32 bytes that do not encode a valid Ed25519 point, even though they decode and have
    // the right length.
    if (crypto_core_ed25519_is_valid_point(reinterpret_cast<const unsigned char*>(key->data())) != 1)
        return make_error("Chiave degli aggiornamenti non valida");
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string digest_text = to_hex_lower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    // This is an exact text comparison, so the expected digest must be 64 lowercase hex digits;
    // install_update lowercases the header first.
    if (digest_text != sha256_lower) return make_error(kInvalidUpdate);
    auto sig = base64_decode(signature);
    if (!sig || sig->size() != crypto_sign_BYTES) return make_error(kInvalidUpdate);
    // For version "1.4.0" the signed text is "pelmora-update\n1.4.0\n" followed by the 64-digit
    // digest. A signature therefore holds only for that version together with those bytes.
    std::string signed_text = "pelmora-update\n" + std::string(version) + "\n" + digest_text;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                    reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                                    reinterpret_cast<const unsigned char*>(key->data())) != 0)
        return make_error(kInvalidUpdate);
    return {};
}

Result<std::string> install_update(const UpdateRequest& request, std::string_view key_text,
                                   std::string_view running_version, Result<void> (*launch)(const std::string&)) {
    if (!is_newer_version(request.version, running_version)) {
        return make_error("La versione " + request.version + " non è più nuova di quella installata (" +
                          std::string(running_version) + ").");
    }
    std::string sha = request.sha256;
    // Lowercasing lets an uppercase hex header match the lowercase digest.
    for (char& c : sha) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    PELMORA_TRY_VOID(verify_update(request.bytes, request.version, sha, request.signature, key_text));

    // A private folder of our own, so nobody can plant or swap the file between the write
    // and the start.
    std::string folder_template = (std::filesystem::temp_directory_path() / "pelmora-update-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700; on failure it
    // returns null and errno gives the text.
    if (!mkdtemp(folder_template.data())) return make_error(last_os_error_text());
    // Until the installer has started the folder is ours to remove: a failure leaves nothing.
    struct FolderUntilStarted {
        std::string folder;
        bool started = false;
        // The destructor runs on every early return below, including a failed write, fsync or
        // launch.
        ~FolderUntilStarted() {
            std::error_code ignored;
            if (!started) std::filesystem::remove_all(folder, ignored);
        }
    } owned{folder_template};
    std::string path = folder_template + "/Pelmora-update-" + sanitize_version(request.version);
    // O_EXCL and O_NOFOLLOW fail if the name already exists or is a link. Mode 0700 makes the file
    // executable by its owner, and O_CLOEXEC keeps the descriptor out of the installer.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!fd) return make_error(last_os_error_text());
    PELMORA_TRY_VOID(write_all(fd.get(), request.bytes));
    // Flushes the bytes to disk before the installer starts and this program exits.
    if (::fsync(fd.get()) != 0) return make_error(last_os_error_text());
    // Closes before launching, because Linux refuses to execute a file that is still open for
    // writing.
    fd.reset();
    if (auto started = launch(path); !started.ok())
        return make_error("Avvio dell'installer non riuscito: " + started.message());
    // This is set only after a successful launch, so the running installer keeps its file.
    owned.started = true;
    return path;
}

Result<void> launch_installer(const std::string& path) {
    // It replaces this program, so it must outlive it: detached, its own session.
    return start_detached({.argv = {path, "/P", "/UPDATE", "/R"},
                           .stdin_mode = StdioMode::Inherit,
                           .stdout_mode = StdioMode::Inherit,
                           .stderr_mode = StdioMode::Inherit});
}

// Any missing body or header returns its message before anything is written. The exit is requested
// only after install_update has succeeded.
CommandResult update_run_command(Services& services, const Args& args) {
    const RawBody* body = PELMORA_TRY(args.raw_body("Contenuto dell'aggiornamento non valido"));
    UpdateRequest request;
    request.version = PELMORA_TRY(Args::header(*body, "version", "Versione mancante"));
    request.sha256 = PELMORA_TRY(Args::header(*body, "sha256", "Hash mancante"));
    request.signature = PELMORA_TRY(Args::header(*body, "signature", "Firma mancante"));
    request.bytes = body->bytes;
    PELMORA_TRY(install_update(request, kUpdateKey, kAppVersion, launch_installer));
    services.desktop.request_exit(0);
    return Reply{Json(nullptr)};
}

}  // namespace pelmora
