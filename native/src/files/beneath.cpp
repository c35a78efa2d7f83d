/*
 * Resolves paths strictly beneath a base folder descriptor. open() and open_no_links() first try
 * the kernel's openat2 confined to the base. On ENOSYS, a process-wide flag turns openat2 off for
 * every later lookup; on other failures they fall back to walk(). walk() opens each name with
 * O_PATH and O_NOFOLLOW relative to the folder reached so far and expands links itself, pushing
 * their names onto a queue of pending names. It keeps a stack of opened folder descriptors with
 * their names and reports where the lookup ended as a Reach. An Entry owns the folder descriptors
 * it opened, so they are closed with it.
 */
#include "files/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>

#include "base/os_error.h"

namespace pelmora {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinks = 40;   // as the kernel allows in one lookup
constexpr int kMaxRetries = 8;  // lookups repeated because the folder changed under them

// Cleared once the kernel says it has no openat2; every later lookup walks.
std::atomic<bool> g_have_openat2{true};

// Splits a link's text into names, dropping empty pieces and "."; ".." is kept for walk to handle.
// Example: "a//./b/" gives {a, b}. An absolute text loses its leading slash, which the caller
// checks on the text itself.
std::vector<std::string> split_link(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        std::size_t slash = text.find('/');
        std::string_view piece = text.substr(0, slash);
        text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
        if (!piece.empty() && piece != ".") out.emplace_back(piece);
    }
    return out;
}

// Reads the link through its O_PATH descriptor by passing an empty name. A result as long as the
// buffer may be cut short, so the buffer doubles from 256 bytes until the text fits; past PATH_MAX
// * 4 bytes it gives up with ENAMETOOLONG.
Result<std::string> read_link(int link_fd) {
    std::string buf(256, '\0');
    while (true) {
        ssize_t n = ::readlinkat(link_fd, "", buf.data(), buf.size());
        if (n < 0) return sys_error("readlinkat", errno);
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (buf.size() >= PATH_MAX * 4) return sys_error("readlinkat", ENAMETOOLONG);
        buf.resize(buf.size() * 2);
    }
}

// Joins names with "/" for openat2; no names gives ".", the base folder itself.
std::string joined(std::span<const std::string> parts) {
    if (parts.empty()) return ".";
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out.push_back('/');
        out += part;
    }
    return out;
}

}  // namespace

// The innermost opened folder, or the base descriptor when nothing below it has been opened.
int Entry::folder() const { return stack_.empty() ? base_ : stack_.back().get(); }

Result<Beneath> Beneath::open(const fs::path& folder) {
    // An embedded NUL would cut the path at c_str(), so such a path is refused.
    if (folder.native().find('\0') != std::string::npos) return sys_error("open", EINVAL);
    // O_PATH: the folder serves only as a lookup base and is never read through this descriptor.
    UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return sys_error("open", errno);
    return Beneath(std::move(fd));
}

// The base folder's current absolute path, read from /proc/self/fd; used to tell whether an
// absolute link points back below the base.
std::string Beneath::real_path() const {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_.get());
    char real[PATH_MAX];
    ssize_t n = ::readlink(link, real, sizeof real);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof real && real[0] == '/') {
        return std::string(real, static_cast<std::size_t>(n));
    }
    return {};  // no /proc: absolute links cannot be placed, and count as leading out
}

// Resolves `parts` one name at a time from the base descriptor. Names wait in a deque: a link's
// text is split and pushed to its front, so its names are resolved next from the link's folder.
// ".." pops the folder stack but never goes past the base. With Folders::Create, a missing folder
// is made and then looked up again, because anything may stand there by then.
Entry Beneath::walk(std::span<const std::string> parts, LastLink last, Folders folders, bool links,
                    std::size_t* link_at) const {
    struct Pending {
        std::string name;
        bool from_link;  // part of a link's text: it must lead somewhere
        // Position in `parts` of the name, or of the link whose text produced it; this is what
        // link_at reports.
        std::size_t index;
    };
    Entry e;
    e.base_ = fd_.get();
    std::deque<Pending> pending;
    for (std::size_t i = 0; i < parts.size(); ++i) pending.push_back({parts[i], false, i});
    // expansions bounds how many links are followed, which catches loops; creations bounds mkdir
    // retries when a folder that was made keeps disappearing.
    int expansions = 0, creations = 0;
    // Every return goes through this, so reach and error are set on the Entry that is moved out.
    auto end_at = [&](Reach reach, int error = 0) -> Entry {
        e.reach = reach;
        e.error = error;
        return std::move(e);
    };

    while (!pending.empty()) {
        Pending c = std::move(pending.front());
        pending.pop_front();
        bool is_last = pending.empty();
        // A "." pushed for a link to its own folder names the folder reached so far. When it is
        // the last name, that folder becomes the entry, named by its parent and its own name.
        if (c.name.empty() || c.name == ".") {
            if (is_last && !e.stack_.empty()) {  // the folder reached is the entry
                e.name = std::move(e.names_.back());
                e.names_.pop_back();
                e.stack_.pop_back();
                return end_at(Reach::Found);
            }
            continue;
        }
        // ".." drops back one opened folder. At the base there is nothing to drop, so the path
        // leads out.
        if (c.name == "..") {
            if (e.stack_.empty()) return end_at(Reach::Outside);
            e.stack_.pop_back();
            e.names_.pop_back();
            if (is_last && !e.stack_.empty()) {
                e.name = std::move(e.names_.back());
                e.names_.pop_back();
                e.stack_.pop_back();
                return end_at(Reach::Found);
            }
            continue;
        }
        int top = e.folder();
        if (is_last && !c.from_link && (!links || last == LastLink::Keep)) {
            // The last name is not followed: its kind is all that is needed.
            struct stat st;
            e.name = c.name;
            if (::fstatat(top, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                // With links off, a link as the last name is still Found, and link_at records
                // which part it was.
                if (!links && S_ISLNK(st.st_mode) && link_at) *link_at = c.index;
                return end_at(Reach::Found);
            }
            // ENOENT and ENOTDIR both mean that nothing by that name can be reached from here.
            if (errno == ENOENT || errno == ENOTDIR) return end_at(Reach::Missing, errno);
            return end_at(Reach::Failed, errno);
        }
        // O_PATH with O_NOFOLLOW opens the name itself even when it is a link. Its kind is read
        // from this descriptor, and the later steps act on this exact entry.
        UniqueFd fd(::openat(top, c.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            int err = errno;
            if (err != ENOENT) return end_at(err == ENOTDIR ? Reach::Missing : Reach::Failed, err);
            // A name from a link's text that does not exist means the link leads nowhere, which is
            // reported as Outside.
            if (c.from_link) return end_at(Reach::Outside);
            e.name = c.name;
            if (is_last || folders == Folders::Existing) return end_at(Reach::Missing);
            // At most one creation per part plus kMaxRetries, so a folder that is removed again
            // after each mkdir cannot make the lookup loop forever.
            if (++creations > static_cast<int>(parts.size()) + kMaxRetries) return end_at(Reach::Failed, EAGAIN);
            // EEXIST means something appeared under that name meanwhile; the repeated lookup
            // decides what it is.
            if (::mkdirat(top, c.name.c_str(), 0777) != 0 && errno != EEXIST) return end_at(Reach::Failed, errno);
            e.name.clear();
            pending.push_front(std::move(c));  // look it up again: it may be anything now
            continue;
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return end_at(Reach::Failed, errno);

        if (S_ISLNK(st.st_mode)) {
            if (!links) {
                if (link_at) *link_at = c.index;
                e.name = c.name;
                return end_at(Reach::Found);
            }
            if (is_last && !c.from_link && last == LastLink::Keep) {
                e.name = c.name;
                return end_at(Reach::Found);
            }
            // More expansions than the kernel's own limit are treated as a loop and end at
            // Outside.
            if (++expansions > kMaxLinks) return end_at(Reach::Outside);
            auto text = read_link(fd.get());
            // A failed read of the link text is reported as EIO, whatever the cause.
            if (!text) return end_at(Reach::Failed, EIO);
            std::vector<std::string> target = split_link(*text);
            if (!text->empty() && text->front() == '/') {
                // An absolute link may only name a place at or below the base folder.
                std::vector<std::string> base = split_link(real_path());
                if (base.empty() && real_path().empty()) return end_at(Reach::Outside);
                // The link text must begin with every name of the base's real path. Example: with
                // base /home/u/p, the link /home/u/p/docs/a leaves {docs, a} to resolve from the
                // base, while /home/u/q/x ends at Outside.
                if (target.size() < base.size()) return end_at(Reach::Outside);
                for (std::size_t i = 0; i < base.size(); ++i) {
                    if (target[i] != base[i]) return end_at(Reach::Outside);
                }
                target.erase(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(base.size()));
                // The remaining names start again at the base, so the folders opened below it are
                // dropped.
                e.stack_.clear();
                e.names_.clear();
            }
            if (target.empty()) target.emplace_back(".");  // a link to the folder it lies in
            // Pushed in reverse, so the link's names come first and in order, ahead of the names
            // that followed the link.
            for (auto it = target.rbegin(); it != target.rend(); ++it) pending.push_front({*it, true, c.index});
            continue;
        }
        if (is_last) {
            e.name = c.name;
            return end_at(Reach::Found);
        }
        if (!S_ISDIR(st.st_mode)) {
            // A file where a folder should be: nothing lies below it.
            if (folders == Folders::Create) return end_at(Reach::Failed, EEXIST);
            e.name = c.name;
            // A non-folder reached through a link's text means the link leads nowhere usable, so
            // it is reported as Outside rather than Missing.
            return end_at(c.from_link ? Reach::Outside : Reach::Missing, ENOTDIR);
        }
        // The opened folder becomes the starting point for the next name, and its name is kept for
        // folder_names().
        e.stack_.push_back(std::move(fd));
        e.names_.push_back(c.name);
    }
    return end_at(Reach::Found);  // the base folder itself
}

Opened Beneath::open(std::span<const std::string> parts, int flags) const {
    flags |= O_CLOEXEC;
    if (g_have_openat2.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(flags);
        // RESOLVE_BENEATH makes the kernel refuse any step above the base; RESOLVE_NO_MAGICLINKS
        // refuses /proc-style links.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        std::string path = joined(parts);
        for (int attempt = 0; attempt < 3; ++attempt) {
            long fd = ::syscall(SYS_openat2, fd_.get(), path.c_str(), &how, sizeof how);
            if (fd >= 0) return Opened{Reach::Found, 0, UniqueFd(static_cast<int>(fd))};
            if (errno != EAGAIN) break;  // EAGAIN: a rename raced a "..": ask again
        }
        // ENOSYS turns openat2 off for every later lookup in the process.
        if (errno == ENOSYS) g_have_openat2.store(false, std::memory_order_relaxed);
        // Any other failure is answered by the walk below, which tells a missing name
        // from a link leading out, and places absolute links that stay inside.
    }
    // At most kMaxRetries walks; if the entry keeps turning into a link, ELOOP is reported as
    // Failed.
    for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
        Entry e = walk(parts, LastLink::Follow, Folders::Existing, true, nullptr);
        if (e.reach != Reach::Found) return Opened{e.reach, e.error, {}};
        // An empty name is the base folder itself, reopened through "." with the caller's flags.
        UniqueFd fd(e.name.empty() ? ::openat(e.folder(), ".", flags)
                                   : ::openat(e.folder(), e.name.c_str(), flags | O_NOFOLLOW));
        if (fd) return Opened{Reach::Found, 0, std::move(fd)};
        if (errno != ELOOP) return Opened{errno == ENOENT ? Reach::Missing : Reach::Failed, errno, {}};
        // A link was put in place of the entry since the walk: look again.
    }
    return Opened{Reach::Failed, ELOOP, {}};
}

// Takes the same two roads as open(), but no link may be followed anywhere on the way.
Opened Beneath::open_no_links(std::span<const std::string> parts, int flags) const {
    flags |= O_CLOEXEC;
    if (g_have_openat2.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(flags);
        // RESOLVE_NO_SYMLINKS makes the kernel refuse any link on the way, the last name included.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        std::string path = joined(parts);
        for (int attempt = 0; attempt < 3; ++attempt) {
            long fd = ::syscall(SYS_openat2, fd_.get(), path.c_str(), &how, sizeof how);
            if (fd >= 0) return Opened{Reach::Found, 0, UniqueFd(static_cast<int>(fd))};
            if (errno != EAGAIN) break;
        }
        // With no links allowed, ENOENT from the kernel already means the name is missing, so no
        // walk is needed. Other failures walk to tell a link from an error.
        if (errno == ENOENT) return Opened{Reach::Missing, ENOENT, {}};
        if (errno == ENOSYS) g_have_openat2.store(false, std::memory_order_relaxed);
    }
    std::size_t link_at = 0;
    Entry e = entry_no_links(parts, Folders::Existing, link_at);
    // link_at below parts.size() means a link stood on the way or as the entry, which ends at
    // Outside with ELOOP.
    if (e.reach == Reach::Found && link_at < parts.size()) return Opened{Reach::Outside, ELOOP, {}};
    if (e.reach != Reach::Found) return Opened{e.reach, e.error, {}};
    UniqueFd fd(e.name.empty() ? ::openat(e.folder(), ".", flags)
                               : ::openat(e.folder(), e.name.c_str(), flags | O_NOFOLLOW));
    if (fd) return Opened{Reach::Found, 0, std::move(fd)};
    // ELOOP from O_NOFOLLOW means a link took the entry's place after the walk.
    if (errno == ELOOP) return Opened{Reach::Outside, ELOOP, {}};
    return Opened{errno == ENOENT ? Reach::Missing : Reach::Failed, errno, {}};
}

Entry Beneath::entry(std::span<const std::string> parts, LastLink last, Folders folders) const {
    return walk(parts, last, folders, true, nullptr);
}

Entry Beneath::entry_no_links(std::span<const std::string> parts, Folders folders, std::size_t& link_at) const {
    // parts.size() means no link was met; walk sets it to the index of the link it stops at.
    link_at = parts.size();
    return walk(parts, LastLink::Keep, folders, false, &link_at);
}

// Relaxed order is enough, because the flag only chooses which road later lookups take.
void allow_openat2(bool allowed) { g_have_openat2.store(allowed, std::memory_order_relaxed); }

// Unlike split_link, refuses empty, "." and ".." pieces and NUL bytes instead of dropping them, so
// the names match the text one to one. Example: "a/b" gives {a, b}; "a//b", "/a" and "" give
// false. `parts` may hold the earlier pieces when false is returned.
bool split_walked_path(std::string_view path, std::vector<std::string>& parts) {
    parts.clear();
    while (true) {
        std::size_t slash = path.find('/');
        std::string_view piece = path.substr(0, slash);
        if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos) return false;
        parts.emplace_back(piece);
        if (slash == std::string_view::npos) return true;
        path = path.substr(slash + 1);
    }
}

}  // namespace pelmora
