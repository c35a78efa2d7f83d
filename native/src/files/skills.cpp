#include "files/skills.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "base/dir_stream.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "files/data_dir.h"
#include "files/file_ops.h"
#include "files/unicode_text.h"

namespace pelmora {

namespace {

constexpr const char* kStaging = ".skill-install";
constexpr const char* kBackup = ".skill-backup";
constexpr const char* kNoSkillFile = "La cartella non contiene un file SKILL.md";

bool exists_at(int dir, const char* name) {
    struct stat st;
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool has_skill_file(int dir) {
    struct stat st;
    return ::fstatat(dir, "SKILL.md", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The skill is installed under the source folder's own name, byte for byte; a name that
// the page could not carry back to the same folder (a blank at either end is trimmed
// from its paths, ":" and "\" are refused there, text must be UTF-8), or that names one
// of the working folders, is refused rather than changed.
Result<void> check_skill_name(const std::string& name) {
    bool usable = is_valid_utf8(name) && trim_white_space(name) == name && name.find(':') == std::string::npos &&
                  name.find('\\') == std::string::npos && name != kStaging && name != kBackup;
    if (usable) return {};
    return make_error("Il nome «" + utf8_lossy(name) + "» non può essere usato per una skill: rinomina la cartella.");
}

UniqueFd open_folder_at(int dir, const char* name) {
    return UniqueFd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Copies the folder `from` into the folder `to`, both open: every name is looked up in
// the folder that was opened, and no link is followed, so the copy never leaves `from`.
Result<void> copy_dir_fd(int from, int to) {
    DirStream dir = DirStream::of(from);
    if (!dir) return sys_error("fdopendir", dir.error());
    while (const dirent* e = dir.next()) {
        struct stat st;
        if (::fstatat(from, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return sys_error("fstatat", errno);
        if (S_ISDIR(st.st_mode)) {
            UniqueFd child = open_folder_at(from, e->d_name);
            if (!child && (errno == ELOOP || errno == ENOTDIR)) continue;  // swapped for a link meanwhile
            if (!child) return sys_error("openat", errno);
            if (::mkdirat(to, e->d_name, 0777) != 0 && errno != EEXIST) return sys_error("mkdirat", errno);
            UniqueFd copy = open_folder_at(to, e->d_name);
            if (!copy) return sys_error("openat", errno);
            PELMORA_TRY_VOID(copy_dir_fd(child.get(), copy.get()));
        } else if (S_ISREG(st.st_mode)) {
            auto file = open_regular_at(from, e->d_name);
            if (!file) {
                // Swapped for a link or a special file since the look: left out, as links are.
                if (file.error().code == ELOOP || file.message() == kNotRegularFile) continue;
                return file.take_error();
            }
            PELMORA_TRY_VOID(copy_open_file(*file, to, e->d_name, Flush::Later));
        }
    }
    if (dir.error() != 0) return sys_error("readdir", dir.error());
    return {};
}

// Copies the source into a new staging folder; on failure nothing of it is left.
Result<void> stage_copy(int source, int skills) {
    if (::mkdirat(skills, kStaging, 0777) != 0) return sys_error("mkdirat", errno);
    UniqueFd staging = open_folder_at(skills, kStaging);
    Result<void> copied = staging ? copy_dir_fd(source, staging.get()) : sys_error("openat", errno);
    if (copied && !has_skill_file(staging.get())) copied = make_error(kNoSkillFile);
    if (!copied) (void)remove_tree_at(skills, kStaging);
    return copied;
}

}  // namespace

Result<void> copy_dir_recursive(const fs::path& from, const fs::path& to) {
    PELMORA_TRY_VOID(make_dirs(to));
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!source) return sys_error("open", errno);
    UniqueFd target(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target) return sys_error("open", errno);
    return copy_dir_fd(source.get(), target.get());
}

Result<std::string> install_skill(const std::string& src, const fs::path& skills) {
    auto canonical = canonicalize(fs::path(src));
    if (!canonical) return make_error("Cartella non trovata: " + canonical.message());
    fs::path source = std::move(canonical).value();
    UniqueFd source_fd(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!source_fd) return make_error("Cartella non trovata: " + os_error_text(errno));
    if (!has_skill_file(source_fd.get())) return make_error(kNoSkillFile);
    if (!source.has_filename()) return make_error("Nome della cartella non valido");
    std::string name = source.filename().native();
    PELMORA_TRY_VOID(check_skill_name(name));

    PELMORA_TRY_VOID(make_dirs(skills));
    fs::path skills_dir = PELMORA_TRY(canonicalize(skills));
    UniqueFd skills_fd(::open(skills_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!skills_fd) return sys_error("open", errno);
    struct stat src_st, installed;
    if (::fstat(source_fd.get(), &src_st) == 0 &&
        ::fstatat(skills_fd.get(), name.c_str(), &installed, AT_SYMLINK_NOFOLLOW) == 0 &&
        src_st.st_dev == installed.st_dev && src_st.st_ino == installed.st_ino) {
        return name;  // the installed skill itself was picked
    }
    if (is_within(source, skills_dir)) {
        return make_error("La cartella contiene quella delle skill: scegli solo la cartella della skill.");
    }

    int dir = skills_fd.get();
    for (const char* leftover : {kStaging, kBackup}) {
        if (exists_at(dir, leftover)) PELMORA_TRY_VOID(remove_tree_at(dir, leftover));
    }
    PELMORA_TRY_VOID(stage_copy(source_fd.get(), dir));
    // The copy is on the disk before its folder takes the skill's name.
    if (auto flushed = flush_file_system(dir); !flushed) {
        (void)remove_tree_at(dir, kStaging);
        return flushed.error();
    }

    if (!exists_at(dir, name.c_str())) {
        if (::renameat(dir, kStaging, dir, name.c_str()) != 0) {
            int err = errno;
            (void)remove_tree_at(dir, kStaging);
            return sys_error("renameat", err);
        }
        return name;
    }

    // Replace in one atomic exchange: the old copy lands in the staging folder and is
    // removed afterwards; a crash in between leaves a whole skill under its name.
    if (::renameat2(dir, kStaging, dir, name.c_str(), RENAME_EXCHANGE) == 0) {
        (void)remove_tree_at(dir, kStaging);
        return name;
    }
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) {
        (void)remove_tree_at(dir, kStaging);
        return make_error("Impossibile sostituire la skill installata: " + os_error_text(err));
    }
    // File systems without the exchange: move the old copy aside, then the new one in.
    if (::renameat(dir, name.c_str(), dir, kBackup) != 0) {
        err = errno;
        (void)remove_tree_at(dir, kStaging);
        return make_error("Impossibile sostituire la skill installata: " + os_error_text(err));
    }
    if (::renameat(dir, kStaging, dir, name.c_str()) != 0) {
        err = errno;
        ::renameat(dir, kBackup, dir, name.c_str());
        (void)remove_tree_at(dir, kStaging);
        return sys_error("renameat", err);
    }
    (void)remove_tree_at(dir, kBackup);
    return name;
}

Result<std::string> skill_install(const std::string& src) {
    fs::path data = PELMORA_TRY(data_dir_path());
    return install_skill(src, data / "skills");
}

}  // namespace pelmora
