/*
 * Finds the program's data folder from the XDG variables and creates it with mode 0700, first
 * moving an older-named sibling folder to the current name when only that one exists. resolve_root
 * and open_root both take a non-empty `root` as given and fall back to the data folder otherwise;
 * the first returns its realpath, the second opens it as a Beneath for the command's lookups.
 */
#include "files/data_dir.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "files/file_ops.h"

namespace pelmora {

namespace {

// XDG base directory rules: a relative $XDG_DATA_HOME is ignored.
std::optional<fs::path> user_data_home() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Only an absolute value counts; HOME is the fallback, and with neither absolute the caller
    // gets an error.
    if (xdg && xdg[0] == '/') return fs::path(xdg);
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return fs::path(home) / ".local" / "share";
    return std::nullopt;
}

}  // namespace

Result<fs::path> data_dir_path() {
    std::optional<fs::path> base = user_data_home();
    if (!base) return make_error("unknown path");
    fs::path current = *base / "Pelmora";
    fs::path legacy = *base / "Brenvik";
    struct stat st;
    // The move happens only when the current name cannot be stat'ed and the older one is a folder
    // (links followed); the rename's result is ignored because make_dirs below creates the folder
    // if it is still missing.
    if (stat_path(current, st, Links::Follow) != 0 && stat_path(legacy, st, Links::Follow) == 0 &&
        S_ISDIR(st.st_mode)) {
        // Two first uses at once may both try; the loser's failure is harmless.
        std::rename(legacy.c_str(), current.c_str());
    }
    if (auto made = make_dirs(current, 0700); !made) {
        return make_error("Impossibile creare " + current.string() + ": " + made.message());
    }
    return current;
}

Result<fs::path> resolve_root(const std::optional<std::string>& root) {
    fs::path folder;
    if (root && !root->empty()) {
        folder = fs::path(*root);
    } else {
        folder = PELMORA_TRY(data_dir_path());
    }
    auto canonical = canonicalize(folder);
    if (!canonical) return make_error("Cartella non trovata (" + folder.string() + "): " + canonical.message());
    return std::move(canonical).value();
}

Result<Beneath> open_root(const std::optional<std::string>& root) {
    fs::path folder;
    if (root && !root->empty()) {
        folder = fs::path(*root);
    } else {
        folder = PELMORA_TRY(data_dir_path());
    }
    auto opened = Beneath::open(folder);
    if (!opened) return make_error("Cartella non trovata (" + folder.string() + "): " + opened.message());
    return opened;
}

}  // namespace pelmora
