#include "commands/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "commands/data_dir.h"
#include "commands/file_ops.h"
#include "commands/unicode_text.h"

namespace pelmora {

namespace {

bool all_ascii(std::string_view s) {
    const char* p = s.data();
    std::size_t n = s.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ULL) return false;
    }
    for (; i < n; ++i) {
        if (static_cast<unsigned char>(p[i]) & 0x80) return false;
    }
    return true;
}

void ascii_lower_into(std::string_view s, std::string& out) {
    out.resize(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
}

// Opens one listed file for the search: a regular file of at most the search cap whose
// real location (after any link on the way) still lies inside `root`. The location is
// read back from the open descriptor, so a link swapped in after the listing cannot lead
// the read outside.
bool open_inside(const fs::path& root, const std::string& rel, std::string& buffer) {
    fs::path full = root / rel;
    UniqueFd fd(::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::uint64_t>(st.st_size) > kSearchFileCap) return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.get());
    char real[PATH_MAX];
    ssize_t n = ::readlink(link, real, sizeof real);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof real) return false;
    if (!is_within(root, fs::path(std::string(real, static_cast<std::size_t>(n))))) return false;
    auto whole = read_up_to(fd.get(), kSearchFileCap, buffer);
    return whole.ok() && *whole;
}

bool valid_text(std::string_view bytes) {
    std::size_t i = 0;
    // Most files are ASCII; check eight bytes at a time before the full check.
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (word & 0x8080808080808080ULL) break;
    }
    while (i < bytes.size() && !(static_cast<unsigned char>(bytes[i]) & 0x80)) ++i;
    return i == bytes.size() || is_valid_utf8(bytes.substr(i));
}

// Appends a hit for every line of `text` whose lower-case form holds `needle`, until
// `limit`. `lowered` is the lower-case form of the whole text: lower-casing keeps every
// "\n" and makes no new one, so its lines match the text's lines one for one.
bool search_text(std::string_view text, std::string_view lowered, std::string_view needle, const std::string& rel,
                 std::size_t limit, std::vector<SearchHit>& hits) {
    std::size_t lpos = 0, opos = 0;  // starts of the current line in `lowered` and `text`
    std::uint64_t line = 1;
    std::size_t from = 0;
    while (from + needle.size() <= lowered.size()) {
        const void* found = ::memmem(lowered.data() + from, lowered.size() - from, needle.data(), needle.size());
        if (!found) break;
        std::size_t at = static_cast<const char*>(found) - lowered.data();
        // Move both cursors to the line that holds `at`.
        while (true) {
            const void* nl = std::memchr(lowered.data() + lpos, '\n', at - lpos);
            if (!nl) break;
            lpos = static_cast<const char*>(nl) - lowered.data() + 1;
            opos = static_cast<const char*>(std::memchr(text.data() + opos, '\n', text.size() - opos)) - text.data() + 1;
            ++line;
        }
        const void* lnl = std::memchr(lowered.data() + at, '\n', lowered.size() - at);
        std::size_t lend = lnl ? static_cast<const char*>(lnl) - lowered.data() : lowered.size();
        std::size_t lcontent = lnl && lend > lpos && lowered[lend - 1] == '\r' ? lend - 1 : lend;
        if (at + needle.size() > lcontent) {  // the match took the "\r" that ends the line
            from = at + 1;
            continue;
        }
        const void* onl = std::memchr(text.data() + opos, '\n', text.size() - opos);
        std::size_t oend = onl ? static_cast<const char*>(onl) - text.data() : text.size();
        std::size_t ocontent = onl && oend > opos && text[oend - 1] == '\r' ? oend - 1 : oend;
        std::string_view trimmed = trim_white_space(text.substr(opos, ocontent - opos));
        hits.push_back({.path = rel, .line = line, .text = std::string(first_chars(trimmed, kHitTextChars))});
        if (hits.size() >= limit) return true;
        if (!lnl) break;
        lpos = lend + 1;
        opos = oend + 1;
        ++line;
        from = lpos;
    }
    return false;
}

}  // namespace

Result<std::vector<SearchHit>> search_in_folder(const fs::path& root, std::string_view query, std::size_t limit) {
    std::vector<SearchHit> hits;
    if (is_blank(query)) return hits;
    std::string needle = to_lower(query);
    std::vector<FileEntry> entries;
    PELMORA_TRY_VOID(list_dir_recursive(root, root, true, entries));
    if (needle.find('\n') != std::string::npos) return hits;  // no line holds a line end
    bool ascii_needle = all_ascii(needle);

    std::string buffer, lowered;
    for (const FileEntry& entry : entries) {
        if (entry.is_dir || entry.size > kSearchFileCap) continue;
        if (!open_inside(root, entry.path, buffer)) continue;
        if (!valid_text(buffer)) continue;
        if (ascii_needle && all_ascii(buffer)) {
            ascii_lower_into(buffer, lowered);
        } else {
            lowered.clear();
            append_lower(buffer, lowered);
        }
        if (search_text(buffer, lowered, needle, entry.path, limit, hits)) break;
    }
    return hits;
}

Result<std::vector<SearchHit>> search_files(const Root& root, std::string_view query, std::size_t limit) {
    fs::path canonical = PELMORA_TRY(resolve_root(root));
    return search_in_folder(canonical, query, limit);
}

}  // namespace pelmora
