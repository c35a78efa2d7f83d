/*
 * Hands files of the data folder or a work folder to the desktop, and gathers the AGENTS.md files
 * up a folder chain. Paths are built with resolve_in_root under the resolved folder and reach the
 * desktop as UTF-8 text converted lossily from their native bytes. open_with_fallback stops at the
 * first desktop step that reports success.
 */
#include "files/desktop_files.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/utf8.h"
#include "bridge/desktop.h"
#include "files/data_dir.h"
#include "files/file_ops.h"
#include "files/sandbox.h"

namespace pelmora {

namespace {

std::string text_of(const fs::path& path) { return utf8_lossy(path.native()); }

bool path_exists(const fs::path& path) {
    struct stat st;
    return stat_path(path, st, Links::Follow) == 0;
}

}  // namespace

Result<void> open_with_fallback(Desktop& desktop, const fs::path& path) {
    std::string text = text_of(path);
    if (desktop.open_path(text)) return {};
    if (desktop.open_in_text_editor(text)) return {};
    return desktop.reveal_path(text);
}

Result<void> open_memory_file(Desktop& desktop, const Root& root, bool reveal) {
    fs::path folder = PELMORA_TRY(resolve_root(root));
    fs::path file = PELMORA_TRY(resolve_in_root(folder.native(), "MEMORY.md"));
    // With `reveal`, the file manager shows the file when it exists and the folder otherwise, so
    // there is no missing-file error in that case.
    if (reveal) return desktop.reveal_path(text_of(path_exists(file) ? file : folder));
    if (!path_exists(file)) return make_error("MEMORY.md non esiste ancora");
    return open_with_fallback(desktop, file);
}

Result<void> open_config_file(Desktop& desktop) {
    fs::path data = PELMORA_TRY(data_dir_path());
    fs::path file = PELMORA_TRY(resolve_in_root(data.native(), "config.json"));
    if (!path_exists(file)) return make_error("config.json non esiste ancora");
    return open_with_fallback(desktop, file);
}

Result<void> open_data_folder(Desktop& desktop, const std::optional<std::string>& path) {
    fs::path data = PELMORA_TRY(data_dir_path());
    // Without `path` an empty name goes to resolve_in_root; whatever it yields is created with
    // make_dirs before the desktop opens it, so a missing subfolder is made rather than reported.
    fs::path target = PELMORA_TRY(resolve_in_root(data.native(), path ? *path : std::string()));
    PELMORA_TRY_VOID(make_dirs(target));
    return desktop.open_path(text_of(target));
}

Result<std::vector<AgentsFile>> find_agents_files(const std::string& root) {
    auto canonical = canonicalize(fs::path(root));
    if (!canonical) return make_error("Cartella non trovata (" + root + "): " + canonical.message());
    std::vector<AgentsFile> found;
    fs::path dir = *canonical;
    while (true) {
        fs::path candidate = dir / "AGENTS.md";
        struct stat st;
        // Only regular files count (links followed); one that read_text_file fails to read is
        // skipped, not reported.
        if (stat_path(candidate, st, Links::Follow) == 0 && S_ISREG(st.st_mode)) {
            if (auto text = read_text_file(candidate)) found.push_back({text_of(candidate), std::move(*text)});
        }
        fs::path parent = dir.parent_path();
        // The root's parent is itself, which ends the climb. The list is built innermost first, so
        // reversing it gives outermost first: /a/b yields /a/b, /a, / and then /, /a, /a/b.
        if (parent == dir || parent.empty()) break;
        dir = std::move(parent);
    }
    std::reverse(found.begin(), found.end());
    return found;
}

}  // namespace pelmora
