// Go Live's path, encoding and listing operations. None keeps state.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "files/beneath.h"

namespace pelmora {

// The request target as a path relative to the served folder, or none when the target is
// unusable (bad escape, not UTF-8, a hidden segment, a NUL). Query and fragment are cut.
std::optional<std::string> decode_request_path(std::string_view target);

// True when a piece between "/" or "\" separators starts with "." and is not "." or "..".
bool has_hidden_segment(std::string_view path);

// The five-character HTML escape (& < > " ').
std::string html_escape(std::string_view text);

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX with upper-case digits.
std::string percent_encode_segment(std::string_view text);

// The request path with each piece between "/" separators percent-encoded (a backslash
// is part of a name), joined by "/".
std::string join_url_path(std::string_view request_path);

// "/" + joined + "/": the Location that adds a folder's final slash.
std::string redirect_location(std::string_view joined);

struct ListingEntry {
    bool is_dir = false;
    std::string name;
};

// The lower-case form that orders listing names (full Unicode mapping, no locale rules).
std::string listing_sort_key(std::string_view name);

// Folders first, then by sort key; entries equal by key keep their order.
void sort_listing(std::vector<ListingEntry>& entries);

// The whole HTML page listing `folder`, or the error of opening it.
Result<std::string> render_listing(const std::filesystem::path& folder, std::string_view request_path);
// The same for a folder already opened for reading.
Result<std::string> render_listing(int folder_fd, std::string_view request_path);

// The served folder, opened once and opened anew only when its path has come to name
// another folder (removed and made again, or another one moved in its place): every request
// still serves what the path names at that moment, for the price of a stat instead of an
// open and a close.
class ServedRoot {
    struct Held;

public:
    explicit ServedRoot(std::filesystem::path path) : path_(std::move(path)) {}

    // One thread's way to the folder. It keeps what it got last and reads the copy that the
    // threads share only when the folder has changed, so threads answering at once never
    // wait on one another here.
    class View {
    public:
        explicit View(const ServedRoot& root) : root_(root) {}
        // The folder the path names now, opened; none when it names no folder.
        std::shared_ptr<const Beneath> current();

    private:
        const ServedRoot& root_;
        std::shared_ptr<const Held> held_;
    };

    // The same for a single look.
    std::shared_ptr<const Beneath> current() const { return View(*this).current(); }

private:
    struct Held {
        std::shared_ptr<const Beneath> folder;
        dev_t device = 0;
        ino_t inode = 0;
        bool is(const struct stat& st) const { return device == st.st_dev && inode == st.st_ino; }
    };
    // The shared copy when it is the folder `now` describes, else the folder opened anew.
    std::shared_ptr<const Held> refresh(const struct stat& now) const;

    std::filesystem::path path_;
    mutable std::atomic<std::shared_ptr<const Held>> held_;
};

// What a request path names in the served folder, opened beneath it: every name is looked
// up in the folder opened before it, and a link is followed only while it stays inside,
// so a folder swapped for a link after the look cannot lead the answer outside.
struct ServedEntry {
    enum class Kind { None, Folder, File };
    Kind kind = Kind::None;               // None: nothing servable (missing, outside, hidden, other)
    UniqueFd fd;                          // the folder opened for reading, or the file
    struct stat st {};                    // what fd is
    std::string name;                     // the entry's own name
    std::shared_ptr<const Beneath> root;  // the served folder, opened
    std::vector<std::string> names;       // the entry's real path below it, name by name
};
ServedEntry open_served(ServedRoot::View& root, std::string_view request_path);

// A served folder's "index.html" when it is a regular file, opened beneath the served
// folder (links followed while they stay inside); `st` is filled with what it is.
UniqueFd open_index(const ServedEntry& folder, struct stat& st);

// The Content-Type for a file name by its extension (ASCII letters lower-cased).
std::string_view content_type_for(std::string_view file_name);

}  // namespace pelmora
