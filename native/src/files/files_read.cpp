#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <span>

#include "base/os_error.h"
#include "base/utf8.h"
#include "files/beneath.h"
#include "files/data_dir.h"
#include "files/file_ops.h"
#include "files/files.h"
#include "files/sandbox.h"

namespace pelmora {

namespace {

Error is_a_folder(std::string_view path) { return make_error("«" + std::string(path) + "» è una cartella"); }

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// The entry `path` names beneath the command's root, opened for reading.
struct OpenedTarget {
    Opened opened;
    struct stat st {};
};

// A skill's files are read beneath that skill's own folder with no link followed: a
// folder copied or cloned into skills/ keeps its links, and none of them may lead to
// the settings, the chats or another skill beside it.
bool is_skill_path(const Root& root, const std::vector<std::string>& parts) {
    return (!root || root->empty()) && parts.size() >= 2 && parts[0] == "skills";
}

// The data folder's skills folder, the base of a skill's lookups.
Result<std::optional<Beneath>> open_skills(const Beneath& data, std::string_view path) {
    static const std::vector<std::string> kSkills{"skills"};
    Opened skills = data.open(kSkills, O_PATH | O_DIRECTORY);
    if (skills.reach == Reach::Missing) return std::optional<Beneath>{};
    if (skills.reach != Reach::Found) return lookup_error(skills.reach, skills.error, path);
    return std::optional<Beneath>{Beneath(std::move(skills.fd))};
}

Result<OpenedTarget> open_target(const Root& root, std::string_view path) {
    Beneath base = PELMORA_TRY(open_root(root));
    std::vector<std::string> parts = PELMORA_TRY(path_parts(path));
    OpenedTarget t;
    if (is_skill_path(root, parts)) {
        std::optional<Beneath> skills = PELMORA_TRY(open_skills(base, path));
        std::span<const std::string> rest(parts.begin() + 1, parts.end());
        t.opened = skills ? skills->open_no_links(rest, kReadFlags) : Opened{Reach::Missing, ENOENT, {}};
    } else {
        t.opened = base.open(parts, kReadFlags);
    }
    if (t.opened.reach == Reach::Outside) return outside_error(path);
    if (t.opened.reach == Reach::Failed) return sys_error("openat", t.opened.error);
    if (t.opened.reach == Reach::Found && ::fstat(t.opened.fd.get(), &t.st) != 0) {
        return sys_error("fstat", errno);
    }
    return t;
}

}  // namespace

Result<std::vector<FileEntry>> list_files(const Root& root, std::string_view path, bool recursive) {
    ListingPage page = PELMORA_TRY(list_files_page(root, path, recursive, {}));
    return std::move(page.entries);
}

namespace {

// A folder opened for listing, with its path below the root as the entries' paths begin.
struct ListedFolder {
    UniqueFd dir;
    std::string prefix;
};

// The folder `path` names, or nullopt when it does not exist.
Result<std::optional<ListedFolder>> open_listed(const Root& root, std::string_view path) {
    Beneath base = PELMORA_TRY(open_root(root));
    std::vector<std::string> parts = PELMORA_TRY(path_parts(path));
    std::optional<Beneath> skills;
    Entry entry;
    if (is_skill_path(root, parts)) {
        skills = PELMORA_TRY(open_skills(base, path));
        if (!skills) return std::optional<ListedFolder>{};
        std::size_t link_at = 0;
        entry = skills->entry_no_links(std::span<const std::string>(parts.begin() + 1, parts.end()), Folders::Existing,
                                       link_at);
        if (entry.reach == Reach::Found && link_at < parts.size() - 1) return outside_error(path);
    } else {
        // The walk knows the real names on the way, so the entries' paths follow the
        // folder a link leads to, not the link's name.
        entry = base.entry(parts, LastLink::Follow);
    }
    if (entry.reach == Reach::Missing) return std::optional<ListedFolder>{};
    if (entry.reach != Reach::Found) return lookup_error(entry.reach, entry.error, path);
    UniqueFd dir(entry.is_base()
                     ? ::openat(entry.folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                     : ::openat(entry.folder(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        if (is_missing_error(errno) && errno != ENOTDIR) return std::optional<ListedFolder>{};
        return sys_error("openat", errno);
    }
    std::string prefix = skills ? "skills/" : "";
    for (const std::string& name : entry.folder_names()) prefix += name + "/";
    prefix += entry.name;
    // A link can lead to a folder whose real name the page could not name back.
    if (!is_valid_utf8(prefix))
        return make_error("Il percorso «" + std::string(path) + "» porta a un nome che non è UTF-8 valido");
    if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    return std::optional<ListedFolder>{ListedFolder{std::move(dir), std::move(prefix)}};
}

}  // namespace

Result<ListingPage> list_files_page(const Root& root, std::string_view path, bool recursive, std::string_view after,
                                    ListingSizes sizes) {
    ListingPage out;
    std::optional<ListedFolder> folder = PELMORA_TRY(open_listed(root, path));
    if (!folder) return out;
    out.complete = PELMORA_TRY(list_page_fd(folder->dir.get(), folder->prefix, recursive, after, out.entries, sizes));
    return out;
}

Result<PathsPage> list_file_paths(const Root& root, std::string_view path, bool recursive, std::string_view after) {
    PathsPage out;
    std::optional<ListedFolder> folder = PELMORA_TRY(open_listed(root, path));
    if (!folder) return out;
    // The names of `after` below the listed folder: where the page goes on from.
    std::vector<std::string> resume;
    if (!after.empty()) {
        std::string_view below = after;
        if (!folder->prefix.empty()) {
            std::string head = folder->prefix + "/";
            if (!below.starts_with(head))
                return make_error("«" + std::string(after) + "» non è in «" + std::string(path) + "»");
            below.remove_prefix(head.size());
        }
        for (std::size_t at = 0; at <= below.size();) {
            std::size_t end = std::min(below.find('/', at), below.size());
            resume.emplace_back(below.substr(at, end - at));
            at = end + 1;
        }
    }
    out.complete = PELMORA_TRY(list_paths_fd(folder->dir.get(), folder->prefix, recursive, resume, out.paths));
    return out;
}

Result<std::optional<std::string>> read_file(const Root& root, std::string_view path) {
    OpenedTarget t = PELMORA_TRY(open_target(root, path));
    if (t.opened.reach == Reach::Missing) return std::optional<std::string>{};
    if (S_ISDIR(t.st.st_mode)) return is_a_folder(path);
    if (!S_ISREG(t.st.st_mode)) return make_error(kNotRegularFile);
    std::string text = PELMORA_TRY(read_text_open(t.opened.fd.get(), t.st));
    return std::optional<std::string>{std::move(text)};
}

Result<std::string> identity_of(const Root& root, std::string_view path) {
    OpenedTarget t = PELMORA_TRY(open_target(root, path));
    if (t.opened.reach == Reach::Missing) return std::string("none");
    return file_identity(t.st);
}

namespace {

Error too_big_to_read(std::string_view path, std::uint64_t size) {
    return make_error("«" + std::string(path) + "» è troppo grande (" + std::to_string(size / (1024 * 1024)) +
                      " MB, massimo 20 MB)");
}

// The file `path` names, opened for reading when it is a regular file within the byte read's
// cap, with its file_identity in `identity`.
Result<OpenedTarget> open_for_bytes(const Root& root, std::string_view path, std::string* identity) {
    OpenedTarget t = PELMORA_TRY(open_target(root, path));
    if (t.opened.reach == Reach::Missing) return make_error("File non trovato: " + std::string(path));
    if (S_ISDIR(t.st.st_mode)) return is_a_folder(path);
    if (!S_ISREG(t.st.st_mode)) return make_error(kNotRegularFile);
    // Taken before the read: a file changed in place meanwhile has another identity by now.
    if (identity) *identity = file_identity(t.st);
    if (static_cast<std::uint64_t>(t.st.st_size) > kByteReadCap) return too_big_to_read(path, t.st.st_size);
    return t;
}

}  // namespace

Result<std::string> read_file_bytes(const Root& root, std::string_view path, std::string* identity) {
    OpenedTarget t = PELMORA_TRY(open_for_bytes(root, path, identity));
    std::string bytes;
    bool whole =
        PELMORA_TRY(read_up_to(t.opened.fd.get(), kByteReadCap, bytes, static_cast<std::uint64_t>(t.st.st_size)));
    if (!whole) return too_big_to_read(path, std::max<std::uint64_t>(bytes.size(), t.st.st_size));
    return bytes;
}

Result<FileRange> read_file_range(const Root& root, std::string_view path, std::uint64_t offset, std::uint64_t length,
                                  std::string* identity) {
    OpenedTarget t = PELMORA_TRY(open_for_bytes(root, path, identity));
    FileRange range{.size = static_cast<std::uint64_t>(t.st.st_size)};
    if (offset >= range.size) return range;
    range.bytes.resize(static_cast<std::size_t>(std::min(length, range.size - offset)));
    std::size_t got = 0;
    while (got < range.bytes.size()) {
        ssize_t n = ::pread(t.opened.fd.get(), range.bytes.data() + got, range.bytes.size() - got,
                            static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sys_error("pread", errno);
        if (n == 0) break;  // cut short meanwhile: its identity tells
        got += static_cast<std::size_t>(n);
    }
    range.bytes.resize(got);
    return range;
}

}  // namespace pelmora
