// Reading what the page sends with a call without holding up the main loop: past its first
// 64 KiB the body comes in through GIO's asynchronous reads (a stream that cannot read
// asynchronously is read in GIO's worker threads), a chunk per turn of the loop, and stops
// at a size bound.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace pelmora {

// Up to this much of a body is read at once, before any asynchronous read.
inline constexpr std::size_t kInlineBytes = std::size_t{64} << 10;

enum class BodyStatus {
    Complete,
    TooLarge,  // over the bound: reading stopped there
    Failed,    // the stream failed
};

// A body as it was read: its chunks, joined into one text where that may take time (a worker).
class BodyChunks {
public:
    BodyChunks() = default;
    BodyChunks(std::vector<GBytes*> chunks, std::size_t size);  // takes the references
    BodyChunks(BodyChunks&& other) noexcept;
    BodyChunks& operator=(BodyChunks&& other) noexcept;
    BodyChunks(const BodyChunks&) = delete;
    BodyChunks& operator=(const BodyChunks&) = delete;
    ~BodyChunks();

    std::size_t size() const { return size_; }
    std::string join() &&;

private:
    std::vector<GBytes*> chunks_;
    std::size_t size_ = 0;
};

using BodyDone = std::function<void(BodyStatus status, BodyChunks body)>;

// Reads the body of `request` (none: empty) and calls `done` once, on the main thread, with
// the whole body or why there is none. Call on the main thread.
void read_request_body_async(WebKitURISchemeRequest* request, std::size_t limit, BodyDone done);

// "oltre 64 MiB": the bound as the refusals name it.
std::string body_limit_text(std::size_t limit);

}  // namespace pelmora
