/*
 * Kept starts live in a list ordered by last use, with a running byte total; join moves each hit
 * to the front, keep adds there and evicts from the back.
 */
#include "bridge/body_prefixes.h"

#include <algorithm>

namespace pelmora {

BodyPrefixes::BodyPrefixes(std::size_t max_entries, std::size_t max_bytes)
    : max_entries_(max_entries), max_bytes_(max_bytes) {}

void BodyPrefixes::drop(std::list<Entry>::iterator it) {
    bytes_ -= it->text.size();
    entries_.erase(it);
}

std::optional<std::string> BodyPrefixes::join(const std::string& stamp, const std::string& rest, std::size_t at) {
    if (at > rest.size()) return std::nullopt;
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.stamp == stamp; });
    if (it == entries_.end()) return std::nullopt;
    // A hit moves to the front, farthest from eviction; splice keeps `it` valid.
    entries_.splice(entries_.begin(), entries_, it);
    std::string body;
    body.reserve(it->text.size() + rest.size());
    // Example: rest "AB", at 1, kept "xyz" gives "AxyzB".
    body.append(rest, 0, at).append(it->text).append(rest, at);
    return body;
}

void BodyPrefixes::keep(const std::string& stamp, const std::string& body, std::size_t bytes) {
    auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.stamp == stamp; });
    // The old entry is dropped even if the new start is refused below, so the stamp then misses.
    if (same != entries_.end()) drop(same);
    if (bytes > body.size() || bytes > max_bytes_ || max_entries_ == 0) return;
    entries_.push_front(Entry{stamp, body.substr(0, bytes)});
    bytes_ += bytes;
    while (entries_.size() > max_entries_ || bytes_ > max_bytes_) drop(std::prev(entries_.end()));
}

}  // namespace pelmora
