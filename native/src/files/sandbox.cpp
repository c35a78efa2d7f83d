/*
 * Resolves texts given relative to a folder into absolute paths that stay inside that folder's
 * canonical form. A text first passes a lexical check that splits it on "/", drops ".", applies
 * "..", and refuses absolute, drive-letter and colon-bearing names. The kept components are then
 * resolved against the disk: the deepest existing ancestor is canonicalized and must still lie
 * within the root, and the missing rest is appended. resolve_entry_in_root resolves the parent
 * separately, so a final link is answered unfollowed.
 */
#include "files/sandbox.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/os_error.h"
#include "base/utf8.h"
#include "files/file_ops.h"
#include "files/sandbox_entry.h"
#include "files/unicode_text.h"

namespace pelmora {

namespace {

Error outside(std::string_view rel) {
    return make_error("Percorso fuori dalla cartella consentita: " + std::string(rel));
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The lexical pass: the components that `rel` keeps, "." dropped and ".." applied. Only
// "/" separates (a backslash is an ordinary character of a file name here), but a text
// that starts like an absolute Windows path is still refused as one.
Result<std::vector<std::string>> lexical_components(std::string_view rel) {
    // A NUL byte would end the name early in system calls, so it is refused outright.
    if (rel.find('\0') != std::string_view::npos) return outside(rel);
    std::string_view text = trim_white_space(rel);
    if (!text.empty() && (text.front() == '/' || text.front() == '\\')) {
        return make_error("Usa un percorso relativo alla cartella: " + std::string(rel));
    }
    std::vector<std::string> kept;
    bool first = true;
    while (!text.empty()) {
        std::size_t slash = text.find('/');
        std::string_view part = text.substr(0, slash);
        text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
        if (part.empty()) continue;
        // Only the first kept component is checked as a drive, so "C:/x" is refused here, while a
        // later ":" falls to the general check below.
        if (first && part.size() >= 2 && is_ascii_letter(part[0]) && part[1] == ':') {
            return make_error("Usa un percorso relativo alla cartella: " + std::string(rel));
        }
        first = false;
        if (part == ".") continue;
        if (part == "..") {
            // A ".." with nothing left to pop, as in "a/../..", would climb above the root.
            if (kept.empty()) return outside(rel);
            kept.pop_back();
            continue;
        }
        if (part.find(':') != std::string_view::npos) {
            return make_error("Percorso non consentito: " + std::string(rel));
        }
        kept.emplace_back(part);
    }
    return kept;
}

Result<fs::path> canonical_folder(std::string_view folder) {
    auto canonical = canonicalize(fs::path(std::string(folder)));
    if (!canonical) {
        return make_error("Cartella non valida (" + std::string(folder) + "): " + canonical.message());
    }
    return std::move(canonical).value();
}

// Steps after the lexical pass: the nearest existing ancestor, canonical and inside the
// root, followed by the components that do not exist yet.
Result<fs::path> resolve_components(const fs::path& root, const std::vector<std::string>& parts, std::size_t count,
                                    std::string_view rel) {
    // The probe walks from all components down to none. For "a/b/c" where only "a" exists, both
    // a/b/c and a/b fail to stat, so the answer is canonical(root/a)/b/c.
    std::size_t existing = count;
    while (true) {
        fs::path probe = root;
        for (std::size_t i = 0; i < existing; ++i) probe /= parts[i];
        struct stat st;
        if (stat_path(probe, st, Links::NoFollow) == 0) {
            auto canonical = canonicalize(probe);
            // Canonicalizing follows links, so an existing link that leads out of the root fails
            // the is_within check.
            if (!canonical || !is_within(root, *canonical)) return outside(rel);
            fs::path result = std::move(canonical).value();
            for (std::size_t i = existing; i < count; ++i) result /= parts[i];
            return result;
        }
        // The root itself, probed with zero components, was missing as well.
        if (existing == 0) return outside(rel);
        --existing;
    }
}

}  // namespace

Result<std::vector<std::string>> path_parts(std::string_view relative) { return lexical_components(relative); }

Error outside_error(std::string_view relative) { return outside(relative); }

Error lookup_error(Reach reach, int error, std::string_view relative) {
    if (reach == Reach::Outside) return outside(relative);
    // A zero error code is reported as ENOENT, so a failed lookup never carries an empty system
    // error.
    return sys_error("openat", error != 0 ? error : ENOENT);
}

Result<fs::path> resolve_in_root(std::string_view folder, std::string_view relative) {
    fs::path root = PELMORA_TRY(canonical_folder(folder));
    std::vector<std::string> parts = PELMORA_TRY(lexical_components(relative));
    return resolve_components(root, parts, parts.size(), relative);
}

Result<fs::path> resolve_entry_in_root(std::string_view folder, std::string_view relative) {
    fs::path root = PELMORA_TRY(canonical_folder(folder));
    std::vector<std::string> parts = PELMORA_TRY(lexical_components(relative));
    fs::path target = PELMORA_TRY(resolve_components(root, parts, parts.size(), relative));
    // No components means the folder itself, which has no parent to resolve.
    if (parts.empty()) return target;
    // The full resolve above still refuses a last link that leads out. The parent is then resolved
    // without the last name, so "d/link" answers canonical(root/d)/link rather than the link's
    // target.
    fs::path parent = PELMORA_TRY(resolve_components(root, parts, parts.size() - 1, relative));
    return parent / parts.back();
}

std::string display_relative(const fs::path& folder, const fs::path& path) {
    auto p = path.begin();
    // One component of `path` is skipped for each non-empty component of `folder`. With folder
    // /a/b and path /a/b/c/d, the output is "c/d".
    if (is_within(folder, path)) {
        for (auto b = folder.begin(); b != folder.end(); ++b) {
            if (!b->empty()) ++p;
        }
    }
    std::string out;
    for (; p != path.end(); ++p) {
        if (p->empty()) continue;
        if (!out.empty()) out.push_back('/');
        out += utf8_lossy(p->native());
    }
    return out;
}

}  // namespace pelmora
