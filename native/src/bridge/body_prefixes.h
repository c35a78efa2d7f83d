// The starts of the last few request bodies the page sent through the HTTP client, each under
// a stamp the page chose. A long chat's next request repeats the previous one's messages, so
// the page sends a stamp and only what follows instead of the whole body again; a stamp that is
// not held (another start, eviction) is a miss, and the page then sends the whole body.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>

namespace pelmora {

class BodyPrefixes {
public:
    // At most `max_entries` starts and `max_bytes` of them in all; the oldest go first.
    BodyPrefixes(std::size_t max_entries, std::size_t max_bytes);

    // The body `suffix` continues the start kept under `stamp`; nothing when it is not held.
    std::optional<std::string> join(const std::string& stamp, const std::string& suffix) {
        return join(stamp, suffix, 0);
    }
    // The kept text put into `rest` at byte `at` (a run of messages handed over ahead of the
    // request that repeats them, after the request's own start); nothing when the stamp is not
    // held or `at` lies past the end of `rest`.
    std::optional<std::string> join(const std::string& stamp, const std::string& rest, std::size_t at);
    // Keeps the first `bytes` bytes of `body` under `stamp` (replacing one under the same
    // stamp). A start longer than the body, or alone over the size bound, is not kept.
    void keep(const std::string& stamp, const std::string& body, std::size_t bytes);

    std::size_t size() const { return entries_.size(); }
    std::size_t bytes() const { return bytes_; }

private:
    struct Entry {
        std::string stamp;
        std::string text;
    };
    void drop(std::list<Entry>::iterator it);

    std::size_t max_entries_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    std::list<Entry> entries_;  // most recently used first
};

}  // namespace pelmora
