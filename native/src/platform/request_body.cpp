#include "platform/request_body.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/gobject_ptr.h"

namespace pelmora {

namespace {

constexpr gsize kChunk = 1 << 20;

// The chunks read so far. They are joined only at the end, and off the main thread: growing
// one buffer of many megabytes here would copy it over and over on the loop.
struct BodyRead {
    GObjectPtr<GInputStream> stream;
    std::size_t limit;
    BodyDone done;
    std::vector<GBytes*> chunks;
    std::size_t size = 0;

    ~BodyRead() {
        for (GBytes* chunk : chunks) g_bytes_unref(chunk);
    }
};

void read_next(std::unique_ptr<BodyRead> read);

void on_chunk(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
    GErrorHolder error;
    GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error.out());
    if (!chunk) {
        read->done(BodyStatus::Failed, {});
        return;
    }
    gsize size = g_bytes_get_size(chunk);
    if (size == 0) {
        g_bytes_unref(chunk);
        BodyDone done = std::move(read->done);
        done(BodyStatus::Complete, BodyChunks(std::move(read->chunks), read->size));
        read->chunks.clear();
        return;
    }
    read->chunks.push_back(chunk);
    read->size += size;
    if (read->size > read->limit) {
        read->done(BodyStatus::TooLarge, {});
        return;
    }
    read_next(std::move(read));
}

void read_next(std::unique_ptr<BodyRead> read) {
    GInputStream* stream = read->stream.get();
    // Never more than one byte past the bound is asked for: enough to tell that it is over.
    gsize want = std::min<gsize>(kChunk, read->limit - read->size + 1);
    g_input_stream_read_bytes_async(stream, want, G_PRIORITY_DEFAULT, nullptr, on_chunk, read.release());
}

}  // namespace

BodyChunks::BodyChunks(std::vector<GBytes*> chunks, std::size_t size) : chunks_(std::move(chunks)), size_(size) {}

BodyChunks::BodyChunks(BodyChunks&& other) noexcept
    : chunks_(std::exchange(other.chunks_, {})), size_(std::exchange(other.size_, 0)) {}

BodyChunks& BodyChunks::operator=(BodyChunks&& other) noexcept {
    std::swap(chunks_, other.chunks_);
    std::swap(size_, other.size_);
    return *this;
}

BodyChunks::~BodyChunks() {
    for (GBytes* chunk : chunks_) g_bytes_unref(chunk);
}

std::string BodyChunks::join() && {
    std::string body;
    body.reserve(size_);
    for (GBytes* chunk : chunks_) {
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(chunk, &size));
        body.append(bytes, size);
        g_bytes_unref(chunk);
    }
    chunks_.clear();
    size_ = 0;
    return body;
}

namespace {

// The length a request declares for its body (the page's bridge says it in x-pelmora-length;
// a Content-Length counts too), when it declares one as a plain decimal number.
std::optional<std::uint64_t> declared_length(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (!headers) return std::nullopt;
    for (const char* name : {"x-pelmora-length", "content-length"}) {
        const char* value = soup_message_headers_get_one(headers, name);
        if (!value || !*value) continue;
        std::uint64_t length = 0;
        auto [end, error] = std::from_chars(value, value + std::strlen(value), length);
        if (error == std::errc() && *end == '\0') return length;
    }
    return std::nullopt;
}

}  // namespace

void read_request_body_async(WebKitURISchemeRequest* request, std::size_t limit, BodyDone done) {
    // A body declared over the bound is refused before any of it is read.
    if (auto declared = declared_length(request); declared && *declared > limit) {
        done(BodyStatus::TooLarge, {});
        return;
    }
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) {
        done(BodyStatus::Complete, BodyChunks());
        return;
    }
    auto read = std::make_unique<BodyRead>();
    read->stream = GObjectPtr<GInputStream>::adopt(stream);
    read->limit = limit;
    read->done = std::move(done);
    // The first kInlineBytes are read at once (the page's bodies are in memory, so this takes
    // microseconds): most calls end there, without a round trip through GIO's threads.
    std::size_t inline_limit = std::min(kInlineBytes, limit + 1);
    while (read->size < inline_limit) {
        GBytes* chunk = g_input_stream_read_bytes(stream, inline_limit - read->size, nullptr, nullptr);
        if (!chunk) {
            read->done(BodyStatus::Failed, {});
            return;
        }
        gsize size = g_bytes_get_size(chunk);
        if (size == 0) {
            g_bytes_unref(chunk);
            BodyDone finished = std::move(read->done);
            finished(BodyStatus::Complete, BodyChunks(std::exchange(read->chunks, {}), read->size));
            return;
        }
        read->chunks.push_back(chunk);
        read->size += size;
    }
    if (read->size > limit) {
        read->done(BodyStatus::TooLarge, {});
        return;
    }
    read_next(std::move(read));
}

std::string body_limit_text(std::size_t limit) {
    constexpr std::size_t kMiB = 1 << 20;
    if (limit % kMiB == 0) return "oltre " + std::to_string(limit / kMiB) + " MiB";
    return "oltre " + std::to_string(limit) + " byte";
}

}  // namespace pelmora
