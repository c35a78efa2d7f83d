/*
 * Installs a skill folder, one holding a SKILL.md file, into the skills folder under the data
 * directory. The source is canonicalized and copied recursively into a staging folder inside the
 * skills folder, then moved under its own name. An existing copy is replaced by an atomic exchange
 * where the file system supports it, or else by moving the old copy to a backup name first. The
 * staging and backup names are fixed, so leftovers from an earlier run are removed before each
 * install.
 */
#include "commands/skills.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "base/os_error.h"
#include "base/utf8.h"
#include "commands/data_dir.h"
#include "commands/file_ops.h"
#include "commands/sandbox.h"

namespace pelmora {

namespace {

// Deleter for the DIR handle, so every return path in copy_dir_recursive closes the directory
// stream.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// True when the path can be stat'ed; any error, not only a missing entry, counts as absent.
bool exists(const fs::path& path, Links links) {
    struct stat st;
    return stat_path(path, st, links) == 0;
}

// Swaps two entries in one step, so that the target name always holds a whole skill.
// False with errno set when the file system cannot do it.
bool exchange(const fs::path& a, const fs::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

// Copies folders and regular files below `from` into `to`. Links and other special entries are
// skipped, because each entry is examined without following links. Target folders are made as
// needed, and the first error stops the copy, leaving what was already copied.
Result<void> copy_dir_recursive(const fs::path& from, const fs::path& to) {
    PELMORA_TRY_VOID(make_dirs(to));
    std::unique_ptr<DIR, DirCloser> dir(::opendir(from.c_str()));
    if (!dir) return make_error(os_error_text(errno));
    while (true) {
        // readdir returns null both at the end and on error; clearing errno first is the only way
        // to tell them apart.
        errno = 0;
        dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) return make_error(os_error_text(errno));
            return {};
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        fs::path source = from / e->d_name;
        struct stat st;
        if (int err = stat_path(source, st, Links::NoFollow); err != 0) return make_error(os_error_text(err));
        if (S_ISDIR(st.st_mode)) {
            PELMORA_TRY_VOID(copy_dir_recursive(source, to / e->d_name));
        } else if (S_ISREG(st.st_mode)) {
            PELMORA_TRY_VOID(copy_regular_file(source, to / e->d_name));
        }
    }
}

Result<std::string> install_skill(const std::string& src, const fs::path& skills) {
    auto canonical = canonicalize(fs::path(src));
    if (!canonical) return make_error("Cartella non trovata: " + canonical.message());
    fs::path source = std::move(canonical).value();
    struct stat st;
    // SKILL.md is checked with links followed, so a link to a regular file also qualifies.
    if (stat_path(source / "SKILL.md", st, Links::Follow) != 0 || !S_ISREG(st.st_mode)) {
        return make_error("La cartella non contiene un file SKILL.md");
    }
    // A canonical path has no file name only when it is the root folder, which cannot serve as a
    // skill name.
    if (!source.has_filename()) return make_error("Nome della cartella non valido");
    std::string name = utf8_lossy(source.filename().native());

    PELMORA_TRY_VOID(make_dirs(skills));
    fs::path skills_dir = PELMORA_TRY(canonicalize(skills));
    // Resolving the name through the sandbox keeps the target inside the skills folder.
    fs::path target = PELMORA_TRY(resolve_in_root(skills_dir.native(), name));
    // Installing the installed copy over itself does nothing and reports success.
    if (target == source) return name;
    // The staging folder lies inside the skills folder, so a source containing it would copy into
    // itself.
    if (is_within(source, skills_dir)) {
        return make_error("La cartella contiene quella delle skill: scegli solo la cartella della skill.");
    }

    fs::path staging = skills_dir / ".skill-install";
    fs::path backup = skills_dir / ".skill-backup";
    // Removes what an interrupted earlier install left behind, without following a link at those
    // names.
    for (const fs::path& leftover : {staging, backup}) {
        if (exists(leftover, Links::NoFollow)) PELMORA_TRY_VOID(remove_tree(leftover));
    }
    if (auto copied = copy_dir_recursive(source, staging); !copied) {
        (void)remove_tree(staging);
        return copied.take_error();
    }

    // First install: a plain rename of the staged copy suffices.
    if (!exists(target, Links::Follow)) {
        if (::rename(staging.c_str(), target.c_str()) != 0) {
            int err = errno;
            (void)remove_tree(staging);
            return make_error(os_error_text(err));
        }
        return name;
    }

    // Replace in one atomic exchange: the old copy lands in the staging folder and is
    // removed afterwards; a crash in between leaves a whole skill under its name.
    if (exchange(staging, target)) {
        (void)remove_tree(staging);
        return name;
    }
    int err = errno;
    // Only these errors mean the exchange is unsupported; any other failure is reported with the
    // installed copy left in place.
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) {
        (void)remove_tree(staging);
        return make_error("Impossibile sostituire la skill installata: " + os_error_text(err));
    }
    // File systems without the exchange: move the old copy aside, then the new one in.
    if (::rename(target.c_str(), backup.c_str()) != 0) {
        err = errno;
        (void)remove_tree(staging);
        return make_error("Impossibile sostituire la skill installata: " + os_error_text(err));
    }
    // If the new copy cannot be moved in, the old one is renamed back from the backup name before
    // the error is returned.
    if (::rename(staging.c_str(), target.c_str()) != 0) {
        err = errno;
        ::rename(backup.c_str(), target.c_str());
        (void)remove_tree(staging);
        return make_error(os_error_text(err));
    }
    (void)remove_tree(backup);
    return name;
}

// Installs into the "skills" folder of the data directory.
Result<std::string> skill_install(const std::string& src) {
    fs::path data = PELMORA_TRY(data_dir_path());
    return install_skill(src, data / "skills");
}

}  // namespace pelmora
