/*
 * Maps a request target to what the served folder holds and renders the page shown for a folder.
 * decode_request_path percent-decodes the target and refuses invalid UTF-8, hidden names and NULs.
 * open_served then opens the entry beneath the root that ServedRoot::View::current keeps open:
 * first with no links, and only when that lookup neither finds nor misses the entry, by following
 * links name by name and checking hidden names again on the real path. open_index and
 * render_listing answer for folders, and a listing is sorted folders first by a lower-cased key.
 * ServedRoot shares the folder it opened and reopens it only when the path's stat no longer
 * matches what it holds.
 */
#include "live/live_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "base/dir_stream.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "files/beneath.h"
#include "files/sandbox.h"
#include "files/unicode_text.h"
#include "live/live_http.h"

namespace pelmora {

namespace {

// A backslash also separates for the hidden-name check, so "a\.git" counts as hidden even though a
// lookup keeps the backslash inside the name.
bool is_separator(char c) { return c == '/' || c == '\\'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The two bytes after "%" read as an unsigned hexadecimal number that may carry a leading
// "+": "41" gives 0x41, "+5" gives 0x05; anything else gives -1.
int escape_value(char first, char second) {
    if (first == '+') return hex_value(second);
    int high = hex_value(first), low = hex_value(second);
    if (high < 0 || low < 0) return -1;
    return high * 16 + low;
}

// Code points of well-formed UTF-8 text.
std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte decides the length. The inner loop stops at the end of the text, so a
        // sequence cut short gives a partial value instead of a read past the end.
        int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k <= extra && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

// The C library's Unicode tables under the built-in C.UTF-8 locale, independent of the
// process locale.
locale_t unicode_locale() {
    // Made once, on the first call (a function-local static), and never freed. Without C.UTF-8 it
    // is null, and simple_lower then folds only ASCII.
    static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

char32_t simple_lower(char32_t cp) {
    locale_t locale = unicode_locale();
    if (!locale) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
}

// A capital sigma that ends a word (a cased letter before it, none after it, skipping
// case-ignorable characters) lower-cases to the final sigma.
bool is_final_sigma(const std::u32string& text, std::size_t at) {
    // Examples: in "ΟΔΟΣ" the last Σ has a cased letter before it and nothing after, so it becomes
    // ς; in "ΣΑ" nothing comes before it, so it becomes σ.
    std::size_t i = at;
    bool cased_before = false;
    while (i > 0) {
        char32_t c = text[--i];
        if (is_case_ignorable(c)) continue;
        cased_before = is_cased(c);
        break;
    }
    if (!cased_before) return false;
    for (std::size_t j = at + 1; j < text.size(); ++j) {
        if (is_case_ignorable(text[j])) continue;
        return !is_cased(text[j]);
    }
    return true;
}

}  // namespace

std::optional<std::string> decode_request_path(std::string_view target) {
    // The query or fragment is cut off before decoding, so an encoded "%3F" stays part of the
    // name.
    std::size_t cut = target.find_first_of("?#");
    if (cut != std::string_view::npos) target = target.substr(0, cut);

    std::string bytes;
    bytes.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] != '%') {
            bytes.push_back(target[i]);
            continue;
        }
        // A '%' needs two more bytes: "%4" at the end is refused rather than kept as it stands.
        if (i + 2 >= target.size()) return std::nullopt;
        int value = escape_value(target[i + 1], target[i + 2]);
        if (value < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(value));
        i += 2;
    }
    // Validity is checked on the decoded bytes, so "%C3%A9" passes as é while a lone "%FF" is
    // refused.
    if (!is_valid_utf8(bytes)) return std::nullopt;

    // Leading slashes are dropped so the path is relative to the served folder; "/" and "" both
    // give the empty path, which names the folder itself.
    std::size_t start = bytes.find_first_not_of('/');
    std::string path = start == std::string::npos ? std::string() : bytes.substr(start);
    if (has_hidden_segment(path)) return std::nullopt;
    // A NUL would cut the name short in the C calls that open it.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

bool has_hidden_segment(std::string_view path) {
    std::size_t i = 0;
    // The loop runs until i passes the end, so the last piece is checked too; "." and ".." do not
    // count as hidden. Example: "a/.env" is hidden, "a/../b" is not.
    while (i <= path.size()) {
        std::size_t end = i;
        while (end < path.size() && !is_separator(path[end])) ++end;
        std::string_view piece = path.substr(i, end - i);
        if (!piece.empty() && piece[0] == '.' && piece != "." && piece != "..") return true;
        i = end + 1;
    }
    return false;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Both kinds of quote are escaped as well, so the result can also stand inside a quoted
        // attribute value.
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string percent_encode_segment(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Every byte outside the unreserved set, including '/' and each byte of a multi-byte
    // character, becomes %XX with upper-case digits. Example: "a b/é" gives "a%20b%2F%C3%A9".
    for (char c : text) {
        unsigned char b = static_cast<unsigned char>(c);
        bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                          b == '.' || b == '_' || b == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kDigits[b >> 4]);
            out.push_back(kDigits[b & 0x0F]);
        }
    }
    return out;
}

std::string join_url_path(std::string_view request_path) {
    // Only "/" separates: a backslash belongs to the name and is encoded with it.
    std::string out;
    // An empty path gives "", and empty pieces are kept: "a//b" stays "a//b".
    std::size_t i = 0;
    while (true) {
        std::size_t end = i;
        while (end < request_path.size() && request_path[end] != '/') ++end;
        out += percent_encode_segment(request_path.substr(i, end - i));
        if (end >= request_path.size()) break;
        out.push_back('/');
        i = end + 1;
    }
    return out;
}

// Example: "my dir" joins to "my%20dir", which gives the location "/my%20dir/".
std::string redirect_location(std::string_view joined) { return "/" + std::string(joined) + "/"; }

std::string listing_sort_key(std::string_view name) {
    // The key is used only for ordering; names are shown as they are.
    std::u32string cps = decode_utf8(name);
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        char32_t cp = cps[i];
        if (cp == 0x130) {  // capital I with dot above: "i" and a combining dot
            append_utf8(out, U'i');
            append_utf8(out, char32_t{0x307});
        } else if (cp == 0x3A3) {
            append_utf8(out, is_final_sigma(cps, i) ? char32_t{0x3C2} : char32_t{0x3C3});
        } else {
            append_utf8(out, simple_lower(cp));
        }
    }
    return out;
}

void sort_listing(std::vector<ListingEntry>& entries) {
    std::vector<std::pair<std::string, ListingEntry>> keyed;
    keyed.reserve(entries.size());
    for (auto& entry : entries) keyed.emplace_back(listing_sort_key(entry.name), std::move(entry));
    // Folders come before files. stable_sort keeps names with equal keys, such as "A" and "a", in
    // the order the folder read gave them.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
        return a.first < b.first;  // std::string compares bytes as unsigned char
    });
    // Entries were moved out and are moved back in sorted order, so the vector keeps its size.
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = std::move(keyed[i].second);
}

Result<std::string> render_listing(const std::filesystem::path& folder, std::string_view request_path) {
    // Opens the folder by path and renders it through the descriptor form.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return make_error(last_os_error_text());
    return render_listing(fd.get(), request_path);
}

Result<std::string> render_listing(int folder_fd, std::string_view request_path) {
    DirStream dir = DirStream::of(folder_fd);
    if (!dir) return make_error(os_error_text(dir.error()));

    std::vector<ListingEntry> entries;
    // A read that fails ends the folder read (readdir cannot skip a failed entry).
    while (const dirent* item = dir.next()) {
        std::string name = utf8_lossy(item->d_name);
        // Hidden names are left out, and so is a name whose own link would be refused.
        if (name.empty() || name[0] == '.' || has_hidden_segment(name)) continue;
        struct stat st {};
        // fstatat with flags 0 follows links, so a link to a folder is listed as a folder; an
        // entry whose stat fails is listed as a file.
        bool is_dir = ::fstatat(folder_fd, item->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        entries.push_back({.is_dir = is_dir, .name = std::move(name)});
    }
    sort_listing(entries);

    std::string title = "/" + std::string(request_path);
    // Backslashes become slashes only in the title; the links use the names as they are.
    std::replace(title.begin(), title.end(), '\\', '/');
    title = html_escape(title);

    std::string body = "<ul>";
    // The root listing (an empty path) gets no parent link.
    if (!request_path.empty()) body += R"(<li><a href="../">../</a></li>)";
    for (const ListingEntry& entry : entries) {
        const char* slash = entry.is_dir ? "/" : "";
        // Each href is one percent-encoded name relative to the folder's URL, which ends in '/'
        // because a folder URL without it was redirected; folders get a trailing slash so that
        // following the link avoids that redirect.
        body += R"(<li><a href=")" + percent_encode_segment(entry.name) + slash + R"(">)" + html_escape(entry.name) +
                slash + "</a></li>";
    }
    body += "</ul>";
    return html_page(title, body);
}

std::shared_ptr<const Beneath> ServedRoot::View::current() {
    struct stat now {};
    // The path is stat'ed on every call: a missing path, or one that no longer names a folder,
    // gives null, so each request sees the folder's current state.
    if (::stat(root_.path_.c_str(), &now) != 0 || !S_ISDIR(now.st_mode)) return nullptr;
    // A folder kept open stays allocated, so a folder made in its place never has its
    // number: a match is the same folder.
    if (!held_ || !held_->is(now)) held_ = root_.refresh(now);
    return held_ ? held_->folder : nullptr;
}

std::shared_ptr<const ServedRoot::Held> ServedRoot::refresh(const struct stat& now) const {
    // Another view may already have reopened this folder, in which case its Held is reused once it
    // matches `now`.
    std::shared_ptr<const Held> held = held_.load();
    if (held && held->is(now)) return held;
    auto opened = Beneath::open(path_);
    struct stat st {};
    // A failure to open or stat returns null and leaves the shared Held as it was.
    if (!opened || ::fstat(opened->fd(), &st) != 0) return nullptr;
    // What is kept is what was opened, whatever the path names by now.
    held = std::make_shared<const Held>(Held{
        .folder = std::make_shared<const Beneath>(std::move(opened).value()), .device = st.st_dev, .inode = st.st_ino});
    // Stored so that other views and later calls reuse it; an older Held stays alive for as long
    // as someone holds it.
    held_.store(held);
    return held;
}

namespace {

// O_NONBLOCK keeps the open of a FIFO or a device from hanging, and such entries are then refused
// as kind None; O_NOCTTY keeps a terminal from becoming the controlling terminal.
constexpr int kServedFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// Kind of a servable entry, or None.
ServedEntry::Kind served_kind(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return ServedEntry::Kind::Folder;
    if (S_ISREG(st.st_mode)) return ServedEntry::Kind::File;
    return ServedEntry::Kind::None;
}

bool any_hidden(const std::vector<std::string>& names) {
    // Each name is turned into lossy UTF-8 and checked on its own.
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& name) { return has_hidden_segment(utf8_lossy(name)); });
}

}  // namespace

ServedEntry open_served(ServedRoot::View& root, std::string_view request_path) {
    ServedEntry served;
    // A path that path_parts refuses returns `served` with no kind set, which get_answer answers
    // with 404.
    auto parts = path_parts(request_path);
    if (!parts) return served;
    served.root = root.current();
    if (!served.root) return served;
    const Beneath& base = *served.root;

    // Most paths hold no link: one lookup beneath the folder that refuses every link opens
    // the entry, and its real path is the path asked for.
    Opened direct = base.open_no_links(*parts, kServedFlags);
    // Missing is final; any reach other than Missing or Found goes on to the link-following walk
    // below.
    if (direct.reach == Reach::Missing) return served;
    if (direct.reach == Reach::Found) {
        // With no link on the way, the names as asked are the real names, so the hidden check runs
        // on them directly.
        if (any_hidden(*parts) || ::fstat(direct.fd.get(), &served.st) != 0) return served;
        served.kind = served_kind(served.st);
        if (served.kind == ServedEntry::Kind::None) return served;
        served.fd = std::move(direct.fd);
        served.names = std::move(*parts);
        if (!served.names.empty()) served.name = served.names.back();
        return served;
    }

    // A link on the way: followed name by name while it stays inside.
    Entry entry = base.entry(*parts, LastLink::Follow);
    if (entry.reach != Reach::Found) return served;
    // The hidden-name rule applies to where the path really leads, links resolved.
    if (any_hidden(entry.folder_names()) || has_hidden_segment(utf8_lossy(entry.name))) return served;
    // The base is reopened as "." to get a descriptor of its own. Any other entry is opened by
    // name in its resolved folder with O_NOFOLLOW, so a last name that is a link by now is
    // refused.
    UniqueFd fd(entry.is_base() ? ::openat(entry.folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                : ::openat(entry.folder(), entry.name.c_str(), kServedFlags | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &served.st) != 0) return served;
    served.kind = served_kind(served.st);
    if (served.kind == ServedEntry::Kind::None) return served;
    served.fd = std::move(fd);
    // `names` holds the resolved path, so open_index looks for index.html in the real folder.
    served.names = entry.folder_names();
    if (!entry.name.empty()) served.names.push_back(entry.name);
    served.name = std::move(entry.name);
    return served;
}

UniqueFd open_index(const ServedEntry& folder, struct stat& st) {
    // A folder entry whose lookup failed has no root and gets no index.
    if (!folder.root) return {};
    std::vector<std::string> index = folder.names;
    index.emplace_back("index.html");
    // index.html is opened beneath the root by the folder's names plus the file name. Only a
    // regular file counts, so a folder named index.html falls back to the listing.
    Opened opened = folder.root->open(index, kServedFlags);
    if (opened.reach != Reach::Found || ::fstat(opened.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return std::move(opened.fd);
}

std::string_view content_type_for(std::string_view file_name) {
    // Only the text after the last dot is used; a name with no dot, or whose only dot comes first
    // such as ".htaccess", gets octet-stream. Example: "Photo.JPG" lowers to "jpg" and gives
    // image/jpeg, while "archive.tar.gz" looks only at "gz".
    std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    std::string_view raw = file_name.substr(dot + 1);
    // Only ASCII letters are lowered below; an extension that is not valid UTF-8 gets octet-stream
    // at once.
    if (!is_valid_utf8(raw)) return "application/octet-stream";
    std::string ext(raw);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 31> kTypes{{
        {"htm", "text/html; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"cjs", "text/javascript; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"map", "application/json; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"md", "text/plain; charset=utf-8"},
        {"xml", "application/xml; charset=utf-8"},
        {"csv", "text/csv; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"ico", "image/x-icon"},
        {"bmp", "image/bmp"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"wasm", "application/wasm"},
        {"pdf", "application/pdf"},
        {"mp3", "audio/mpeg"},
        {"ogg", "audio/ogg"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
    }};
    // A linear scan of the 31 entries; an unknown extension falls through to octet-stream.
    for (const auto& [known, type] : kTypes) {
        if (known == ext) return type;
    }
    return "application/octet-stream";
}

}  // namespace pelmora
