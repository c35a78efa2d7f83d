// Paths reached only beneath an opened folder. A command opens its folder once and
// resolves every path below it through that descriptor in the kernel, then acts on what
// it opened (a descriptor, or a folder descriptor and a name for the *at calls), never on
// a name checked earlier: a folder swapped for a link between a check and the use cannot
// lead it outside.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace pelmora {

// Where a lookup ended: at an entry, at a missing name, at a link leading out of the
// folder (or nowhere), or at a system error.
enum class Reach { Found, Missing, Outside, Failed };

struct Opened {
    Reach reach = Reach::Failed;
    int error = 0;  // the errno of Failed
    UniqueFd fd;    // Found: the opened entry
};

enum class LastLink { Follow, Keep };
enum class Folders { Existing, Create };

// The entry a path names, as the folder that holds it and its name in that folder. The
// folder itself is named (base folder with an empty name) when the path leads back to it.
class Entry {
public:
    Reach reach = Reach::Failed;
    int error = 0;
    std::string name;

    // The folder that holds the entry (the base folder for an entry right below it).
    int folder() const;
    // True when the path names the base folder itself.
    bool is_base() const { return reach == Reach::Found && name.empty(); }
    // The real names from the base folder down to the entry's folder (links resolved).
    const std::vector<std::string>& folder_names() const { return names_; }
    // The folders opened on the way below the base, outermost first.
    const std::vector<UniqueFd>& folder_fds() const { return stack_; }

private:
    friend class Beneath;
    int base_ = -1;
    std::vector<UniqueFd> stack_;  // opened folders below the base
    std::vector<std::string> names_;
};

class Beneath {
public:
    // Opens `folder` (links in its own path followed) as the base of every lookup.
    static Result<Beneath> open(const std::filesystem::path& folder);
    explicit Beneath(UniqueFd fd) : fd_(std::move(fd)) {}

    int fd() const { return fd_.get(); }

    // Opens the entry that `parts` (names, none empty, "." or "..") lead to, with `flags`
    // (O_CLOEXEC is added). Links on the way, the last one included, are followed only
    // while they stay beneath the base folder and lead somewhere: a link that leads out,
    // nowhere or to a magic link ends at Outside.
    Opened open(std::span<const std::string> parts, int flags) const;

    // The entry that `parts` lead to, links on the way followed as open() does; the last
    // name's link is followed or kept. With Folders::Create, missing folders on the way
    // are made (0777 narrowed by the umask) so that a missing last name can be created.
    Entry entry(std::span<const std::string> parts, LastLink last, Folders folders = Folders::Existing) const;

    // Opens the entry with no link followed anywhere on the way: a link in place of a
    // folder or of the entry itself ends at Outside.
    Opened open_no_links(std::span<const std::string> parts, int flags) const;

    // The entry when no link on the way may be followed at all: a link in place of a
    // folder or of the last name ends the lookup at Found with the link's name and
    // `link_at` set to its index in `parts`.
    Entry entry_no_links(std::span<const std::string> parts, Folders folders, std::size_t& link_at) const;

private:
    Entry walk(std::span<const std::string> parts, LastLink last, Folders folders, bool links,
               std::size_t* link_at) const;
    std::string real_path() const;

    UniqueFd fd_;
};

// Lets lookups use openat2 (the default) or makes every lookup walk name by name, as it
// does where the kernel has no openat2; tests check both roads.
void allow_openat2(bool allowed);

// A path text split at "/" into names, kept byte for byte: the form of names that a
// folder walk produced (a snapshot's manifest). Empty when a piece is empty, "." or "..".
bool split_walked_path(std::string_view path, std::vector<std::string>& parts);

}  // namespace pelmora
