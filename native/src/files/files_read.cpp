#include <fcntl.h>
#include <sys/stat.h>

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

Result<OpenedTarget> open_target(const Root& root, std::string_view path) {
    Beneath base = PELMORA_TRY(open_root(root));
    std::vector<std::string> parts = PELMORA_TRY(path_parts(path));
    OpenedTarget t{base.open(parts, kReadFlags)};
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

Result<ListingPage> list_files_page(const Root& root, std::string_view path, bool recursive, std::string_view after,
                                    ListingSizes sizes) {
    Beneath base = PELMORA_TRY(open_root(root));
    std::vector<std::string> parts = PELMORA_TRY(path_parts(path));
    ListingPage out;
    // The walk knows the real names on the way, so the entries' paths follow the
    // folder a link leads to, not the link's name.
    Entry entry = base.entry(parts, LastLink::Follow);
    if (entry.reach == Reach::Missing) return out;
    if (entry.reach != Reach::Found) return lookup_error(entry.reach, entry.error, path);
    UniqueFd dir(entry.is_base()
                     ? ::openat(entry.folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                     : ::openat(entry.folder(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        if (is_missing_error(errno) && errno != ENOTDIR) return out;
        return sys_error("openat", errno);
    }
    std::string prefix;
    for (const std::string& name : entry.folder_names()) prefix += name + "/";
    prefix += entry.name;
    // A link can lead to a folder whose real name the page could not name back.
    if (!is_valid_utf8(prefix))
        return make_error("Il percorso «" + std::string(path) + "» porta a un nome che non è UTF-8 valido");
    if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    out.complete = PELMORA_TRY(list_page_fd(dir.get(), prefix, recursive, after, out.entries, sizes));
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

Result<std::string> read_file_bytes(const Root& root, std::string_view path, std::string* identity) {
    OpenedTarget t = PELMORA_TRY(open_target(root, path));
    if (t.opened.reach == Reach::Missing) return make_error("File non trovato: " + std::string(path));
    if (S_ISDIR(t.st.st_mode)) return is_a_folder(path);
    if (!S_ISREG(t.st.st_mode)) return make_error(kNotRegularFile);
    // Taken before the read: a file changed in place meanwhile has another identity by now.
    if (identity) *identity = file_identity(t.st);
    auto too_big = [&](std::uint64_t size) {
        return make_error("«" + std::string(path) + "» è troppo grande (" + std::to_string(size / (1024 * 1024)) +
                          " MB, massimo 20 MB)");
    };
    if (static_cast<std::uint64_t>(t.st.st_size) > kByteReadCap) return too_big(t.st.st_size);
    std::string bytes;
    bool whole =
        PELMORA_TRY(read_up_to(t.opened.fd.get(), kByteReadCap, bytes, static_cast<std::uint64_t>(t.st.st_size)));
    if (!whole) return too_big(std::max<std::uint64_t>(bytes.size(), t.st.st_size));
    return bytes;
}

}  // namespace pelmora
