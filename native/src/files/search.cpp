#include "files/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "files/beneath.h"
#include "files/data_dir.h"
#include "files/file_ops.h"
#include "files/sandbox.h"
#include "files/unicode_text.h"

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

// Lower-cases ASCII `in` into `out` eight bytes at a time. False (with `out` unfinished)
// as soon as a byte is not ASCII.
bool ascii_lower(const char* in, std::size_t n, char* out) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x80 * ones;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x;
        std::memcpy(&x, in + i, 8);
        if (x & high) return false;
        std::uint64_t from_a = x + (0x80 - 'A') * ones;      // high bit: byte >= 'A'
        std::uint64_t past_z = x + (0x80 - 'Z' - 1) * ones;  // high bit: byte > 'Z'
        x |= ((from_a ^ past_z) & high) >> 2;
        std::memcpy(out + i, &x, 8);
    }
    for (; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c & 0x80) return false;
        out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return true;
}

// Where the files of one search are read: lookups beneath the root's descriptor and one
// buffer reused for every file. Each searching thread has its own.
class SearchReader {
public:
    explicit SearchReader(const Beneath& base)
        : base_(base), buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

    // The bytes of one listed file, or nullopt when it is not a regular file of at most
    // the search cap lying inside the root. Every lookup stays beneath the root, links
    // included (a link leading out ends it before anything is opened), so a link swapped
    // in after the listing cannot lead the read outside.
    std::optional<std::string_view> read(const std::string& rel) {
        if (!split_walked_path(rel, parts_)) return std::nullopt;
        // Found first without opening it (a FIFO or a device node is never opened), then
        // that very file opened for reading.
        Opened found = base_.open(parts_, O_PATH);
        if (found.reach != Reach::Found) return std::nullopt;
        auto file = reopen_regular(found.fd.get());
        if (!file) return std::nullopt;
        found.fd.reset();
        int fd = file->fd.get();
        const struct stat& st = file->st;
        if (static_cast<std::uint64_t>(st.st_size) > kSearchFileCap) return std::nullopt;
        std::size_t have = 0;
        while (have < kBufferSize) {
            ssize_t n = ::read(fd, buffer_.get() + have, kBufferSize - have);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
            // A regular file reads short only at its end.
            if (have > static_cast<std::size_t>(st.st_size)) continue;
            if (have == static_cast<std::size_t>(st.st_size)) break;
        }
        if (have > kSearchFileCap) return std::nullopt;  // grew past the cap meanwhile
        return std::string_view(buffer_.get(), have);
    }

private:
    static constexpr std::size_t kBufferSize = kSearchFileCap + 1;
    const Beneath& base_;
    std::unique_ptr<char[]> buffer_;  // untouched pages cost nothing: most files are small
    std::vector<std::string> parts_;
};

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
            opos =
                static_cast<const char*>(std::memchr(text.data() + opos, '\n', text.size() - opos)) - text.data() + 1;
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

namespace {

// Files are read and searched by several threads at once, one for each processor and at
// most eight: most of a search's time goes to opening and reading small files, which the
// kernel does in parallel. A thread is started only for every kFilesPerThread files, so a
// small folder is searched on the calling thread alone.
constexpr unsigned kMostSearchThreads = 8;
constexpr std::size_t kFilesPerThread = 64;

// The hits of each file, kept in listing order, and how far the files still need reading:
// once the files before some point are all searched and hold enough hits, none after it
// can add one.
class OrderedHits {
public:
    OrderedHits(std::size_t files, std::size_t limit)
        : per_file_(files), done_(files, false), limit_(limit), end_(files) {}

    // The first file that needs no reading.
    std::size_t end() const { return end_.load(std::memory_order_relaxed); }

    void finish(std::size_t file, std::vector<SearchHit> hits) {
        std::lock_guard lock(mutex_);
        per_file_[file] = std::move(hits);
        done_[file] = true;
        while (prefix_ < done_.size() && done_[prefix_]) {
            prefix_hits_ += per_file_[prefix_].size();
            ++prefix_;
            if (prefix_hits_ >= limit_) {
                end_.store(prefix_, std::memory_order_relaxed);
                break;
            }
        }
    }

    // Stops every thread before its next file.
    void abandon() { end_.store(0, std::memory_order_relaxed); }

    // The first `limit` hits in listing order; called once every thread has ended.
    std::vector<SearchHit> take() {
        std::vector<SearchHit> hits;
        for (std::vector<SearchHit>& file : per_file_) {
            for (SearchHit& hit : file) {
                if (hits.size() >= limit_) return hits;
                hits.push_back(std::move(hit));
            }
        }
        return hits;
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<SearchHit>> per_file_;
    std::vector<bool> done_;
    std::size_t prefix_ = 0, prefix_hits_ = 0;
    const std::size_t limit_;
    std::atomic<std::size_t> end_;
};

// The hits of the listed files, in listing order.
std::vector<SearchHit> search_entries(const fs::path& root, const std::vector<FileEntry>& entries,
                                      std::string_view query, std::size_t limit) {
    std::string needle = to_lower(query);
    if (needle.find('\n') != std::string::npos) return {};  // no line holds a line end
    bool ascii_needle = all_ascii(needle);
    auto base = Beneath::open(root);
    if (!base) return {};

    std::vector<const FileEntry*> files;
    for (const FileEntry& entry : entries) {
        if (!entry.is_dir && entry.size <= kSearchFileCap) files.push_back(&entry);
    }
    // A search stops at the first hit that reaches the limit, so a limit of 0 still gives one.
    limit = std::max<std::size_t>(limit, 1);
    OrderedHits found(files.size(), limit);
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;

    auto search_files_in_turn = [&] {
        try {
            SearchReader reader(*base);
            std::string lowered;
            while (true) {
                std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= files.size() || i >= found.end()) return;
                std::vector<SearchHit> hits;
                if (auto bytes = reader.read(files[i]->path)) {
                    std::string_view text = *bytes;
                    lowered.resize(text.size());
                    bool searchable = ascii_needle && ascii_lower(text.data(), text.size(), lowered.data());
                    if (!searchable && is_valid_utf8(text)) {  // anything else is not text
                        lowered.clear();
                        append_lower(text, lowered);
                        searchable = true;
                    }
                    if (searchable) search_text(text, lowered, needle, files[i]->path, limit, hits);
                }
                found.finish(i, std::move(hits));
            }
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            found.abandon();
        }
    };

    std::size_t wanted = std::min<std::size_t>(
        {kMostSearchThreads, std::max(1u, std::thread::hardware_concurrency()), files.size() / kFilesPerThread});
    {
        std::vector<std::jthread> helpers;
        for (std::size_t i = 1; i < wanted; ++i) {
            try {
                helpers.emplace_back(search_files_in_turn);
            } catch (const std::system_error&) {
                break;  // the threads already running do the work
            }
        }
        search_files_in_turn();
    }  // every helper has ended here
    if (failure) std::rethrow_exception(failure);
    return found.take();
}

}  // namespace

Result<std::vector<SearchHit>> search_in_folder(const fs::path& root, std::string_view query, std::size_t limit) {
    if (is_blank(query)) return std::vector<SearchHit>{};
    std::vector<FileEntry> entries;
    PELMORA_TRY_VOID(list_dir_recursive(root, root, true, entries, ListingSizes::Skip));
    return search_entries(root, entries, query, limit);
}

Result<SearchResult> search_below(const Root& root, std::string_view path, std::string_view query, std::size_t limit) {
    fs::path canonical = PELMORA_TRY(resolve_root(root));
    Beneath base = PELMORA_TRY(open_root(root));
    std::vector<std::string> parts = PELMORA_TRY(path_parts(path));
    SearchResult result;
    if (is_blank(query)) return result;
    // What the path names is looked up beneath the root, like every file command's path.
    Opened opened = base.open(parts, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (opened.reach == Reach::Missing) return result;
    if (opened.reach != Reach::Found) return lookup_error(opened.reach, opened.error, path);
    struct stat st;
    if (::fstat(opened.fd.get(), &st) != 0) return sys_error("fstat", errno);
    std::vector<FileEntry> entries;
    if (S_ISDIR(st.st_mode)) {
        ListingPage page = PELMORA_TRY(list_files_page(root, path, true, {}, ListingSizes::Skip));
        entries = std::move(page.entries);
        result.complete = page.complete;
    } else {
        std::string rel;
        for (const std::string& part : parts) rel += (rel.empty() ? "" : "/") + part;
        entries.push_back({.path = std::move(rel), .size = static_cast<std::uint64_t>(st.st_size)});
    }
    result.hits = search_entries(canonical, entries, query, limit);
    return result;
}

Result<std::vector<SearchHit>> search_files(const Root& root, std::string_view query, std::size_t limit) {
    fs::path canonical = PELMORA_TRY(resolve_root(root));
    return search_in_folder(canonical, query, limit);
}

}  // namespace pelmora
