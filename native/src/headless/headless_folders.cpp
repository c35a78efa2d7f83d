/*
 * Chooses the per-user cache folders of the windowed and headless runs and prepares them. A
 * headless run gets a folder named by its pid under the headless root. At each headless start,
 * folders named by a pid that is no longer running, or by the one fixed name, are removed first,
 * so a killed run's folder goes at a later start.
 */
#include "headless/headless_folders.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/os_error.h"
#include "base/utf8.h"

namespace pelmora {

namespace {

// An unsigned 32-bit decimal with one optional leading "+".
bool read_pid_name(std::string_view name, std::uint64_t& value) {
    if (name.starts_with("+")) name.remove_prefix(1);
    if (name.empty()) return false;
    value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after every digit, so a long string stops before value can overflow:
        // "4294967296" fails and "4294967295" passes.
        if (value > 0xFFFFFFFFull) return false;
    }
    return true;
}

bool process_running(std::uint64_t pid) {
    if (pid == 0 || pid > 0x7FFFFFFF) return false;
    // Signal 0 only checks that the process exists; EPERM means it exists but belongs to another
    // user, so it counts as running.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

Result<void> make_folder(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
    return make_error("impossibile creare la cartella " + path + ": " + last_os_error_text());
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

namespace {

// $XDG_CACHE_HOME (or ~/.cache) / it.pelmora.app.
Result<std::string> app_cache_folder() {
    std::string cache;
    // Only absolute values are used; a relative XDG_CACHE_HOME falls through to HOME.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
        cache = xdg;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        cache = std::string(home) + "/.cache";
    } else {
        return make_error("cartella dei dati locali non trovata: HOME non è impostata");
    }
    return cache + "/it.pelmora.app";
}

}  // namespace

Result<std::string> headless_root_folder() { return PELMORA_TRY(app_cache_folder()) + "/headless"; }

bool engine_can_take_folder(std::string_view path) { return path.starts_with("/") && is_valid_utf8(path); }

Result<std::string> prepare_window_engine_folder() {
    std::string app = PELMORA_TRY(app_cache_folder());
    std::error_code error;
    // Only the parent is made here, with default modes; the app folder and its window folder then
    // get 0700 through make_folder.
    std::filesystem::create_directories(app.substr(0, app.rfind('/')), error);
    if (error) return make_error("impossibile creare la cartella " + app + ": " + os_error_text(error.value()));
    PELMORA_TRY_VOID(make_folder(app));
    PELMORA_TRY_VOID(make_folder(app + "/window"));
    return app + "/window";
}

bool is_stale_pid_folder(std::string_view name, pid_t self) {
    std::uint64_t pid = 0;
    if (is_valid_utf8(name) && read_pid_name(name, pid)) {
        if (pid == static_cast<std::uint64_t>(self)) return false;
        return !process_running(pid);
    }
    return name == "EBWebView";
}

std::vector<std::string> stale_headless_folders(const std::string& root, pid_t self) {
    std::vector<std::string> stale;
    std::unique_ptr<DIR, DirCloser> dir(opendir(root.c_str()));
    if (!dir) return stale;
    while (dirent* entry = readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = root + "/" + std::string(name);
        struct stat st {};
        // lstat keeps symbolic links, even links to folders, out of the list; only real folders
        // are considered.
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (is_stale_pid_folder(name, self)) stale.push_back(std::move(path));
    }
    return stale;
}

void remove_tree_best_effort(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str())); dir) {
            while (dirent* entry = readdir(dir.get())) {
                std::string_view name = entry->d_name;
                if (name != "." && name != "..") remove_tree_best_effort(path + "/" + std::string(name));
            }
        }
        rmdir(path.c_str());
        return;
    }
    // lstat also makes a symbolic link be unlinked rather than followed; rmdir is a last try when
    // unlink fails.
    if (unlink(path.c_str()) != 0) rmdir(path.c_str());
}

Result<std::string> prepare_headless_data_folder() {
    std::string root = PELMORA_TRY(headless_root_folder());
    pid_t self = getpid();
    for (const std::string& folder : stale_headless_folders(root, self)) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        // On any error the manual walk tries again, removing whatever it still can and ignoring
        // failures.
        if (ignored) remove_tree_best_effort(folder);
    }
    // root is the cache folder plus "/it.pelmora.app/headless", so cutting at the last
    // "/it.pelmora.app/" gives the cache folder back: "/home/u/.cache/it.pelmora.app/headless"
    // gives "/home/u/.cache".
    std::string cache = root.substr(0, root.rfind("/it.pelmora.app/"));
    std::error_code error;
    std::filesystem::create_directories(cache, error);
    if (error) return make_error("impossibile creare la cartella " + cache + ": " + os_error_text(error.value()));
    PELMORA_TRY_VOID(make_folder(cache + "/it.pelmora.app"));
    PELMORA_TRY_VOID(make_folder(root));
    // Named by this pid so that is_stale_pid_folder recognises it, and a later start removes it,
    // once this process has ended.
    std::string own = root + "/" + std::to_string(self);
    PELMORA_TRY_VOID(make_folder(own));
    return own;
}

}  // namespace pelmora
