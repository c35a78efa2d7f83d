#include "platform/relay_stream.h"

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "platform/gobject_ptr.h"

namespace pelmora {
namespace {

std::string random_bytes(std::size_t size) {
    std::mt19937 gen(7);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

GInputStream* memory_stream(const std::string& bytes) {
    GBytes* b = g_bytes_new(bytes.data(), bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(b);
    g_bytes_unref(b);
    return stream;
}

void run_until_idle() {
    while (g_main_context_iteration(nullptr, FALSE)) {}
}

struct Outcome {
    std::string bytes;
    GQuark domain = 0;
    int code = -1;  // -1: ended whole
    std::size_t most_waiting = 0;
};

struct Read {
    gssize n = 0;
    GError* error = nullptr;
    bool done = false;
};

// Reads the stream as WebKit does, 8 KiB per asynchronous read, until its end or an error;
// notes the most bytes that were taken from upstream and not yet read.
Outcome read_all(GInputStream* relay) {
    Outcome out;
    char buffer[8192];
    for (;;) {
        Read read;
        g_input_stream_read_async(
            relay, buffer, sizeof buffer, G_PRIORITY_DEFAULT, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* r = static_cast<Read*>(data);
                r->n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &r->error);
                r->done = true;
            },
            &read);
        while (!read.done) g_main_context_iteration(nullptr, TRUE);
        if (read.error) {
            out.domain = read.error->domain;
            out.code = read.error->code;
            g_error_free(read.error);
            return out;
        }
        if (read.n == 0) return out;
        out.bytes.append(buffer, static_cast<std::size_t>(read.n));
        out.most_waiting = std::max(out.most_waiting, relay_stream_taken(relay) - out.bytes.size());
    }
}

// A reader that does not read holds the upstream transfer at the buffer's bound; as it reads,
// the transfer goes on, with never more than the bound waiting, and every byte arrives in order.
TEST(RelayStream, UpstreamWaitsWhileTheReaderIsBehindAndResumesAsItReads) {
    const std::string body = random_bytes(std::size_t{8} << 20);
    auto upstream = GObjectPtr<GInputStream>::adopt(memory_stream(body));
    int ends = 0;
    auto relay = GObjectPtr<GInputStream>::adopt(relay_stream_new(upstream.get(), nullptr, [&] { ends++; }));
    run_until_idle();
    EXPECT_LE(relay_stream_taken(relay.get()), kRelayBufferBytes);
    EXPECT_GT(relay_stream_taken(relay.get()), std::size_t{0});
    EXPECT_EQ(ends, 0);

    Outcome out = read_all(relay.get());
    EXPECT_EQ(out.code, -1);
    EXPECT_TRUE(out.bytes == body);
    EXPECT_LE(out.most_waiting, kRelayBufferBytes);
    EXPECT_EQ(ends, 1);
}

std::string gzip(const std::string& plain) {
    auto compressor = GObjectPtr<GZlibCompressor>::adopt(g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 1));
    std::string out(plain.size() + 4096, '\0');
    gsize read = 0, written = 0;
    g_converter_convert(G_CONVERTER(compressor.get()), plain.data(), plain.size(), out.data(), out.size(),
                        G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
    out.resize(written);
    return out;
}

// How the upstream body ended reaches the reader after the bytes that did arrive: a body that
// breaks (here a decoding error half-way) is an error, never an end.
TEST(RelayStream, ABrokenBodyEndsInAnErrorAfterTheBytesThatArrived) {
    const std::string plain(std::size_t{4} << 20, 'a');
    std::string packed = gzip(plain);
    std::fill(packed.begin() + static_cast<long>(packed.size() / 2), packed.end(), '\x55');
    auto source = GObjectPtr<GInputStream>::adopt(memory_stream(packed));
    auto decoder = GObjectPtr<GZlibDecompressor>::adopt(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP));
    auto upstream =
        GObjectPtr<GInputStream>::adopt(g_converter_input_stream_new(source.get(), G_CONVERTER(decoder.get())));
    int ends = 0;
    auto relay = GObjectPtr<GInputStream>::adopt(relay_stream_new(upstream.get(), nullptr, [&] { ends++; }));

    Outcome out = read_all(relay.get());
    EXPECT_EQ(out.domain, G_IO_ERROR);
    EXPECT_NE(out.code, -1);
    EXPECT_GT(out.bytes.size(), std::size_t{0});
    EXPECT_LT(out.bytes.size(), plain.size());
    EXPECT_EQ(ends, 1);
}

// Cancelling the transfer (the page aborted) fails the reader's next read and ends it once.
TEST(RelayStream, CancellingEndsTheTransferAsAnError) {
    const std::string body = random_bytes(std::size_t{2} << 20);
    auto upstream = GObjectPtr<GInputStream>::adopt(memory_stream(body));
    auto cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    int ends = 0;
    auto relay = GObjectPtr<GInputStream>::adopt(relay_stream_new(upstream.get(), cancellable.get(), [&] { ends++; }));
    run_until_idle();
    g_cancellable_cancel(cancellable.get());

    Outcome out = read_all(relay.get());
    EXPECT_EQ(out.code, G_IO_ERROR_CANCELLED);
    EXPECT_LE(out.bytes.size(), kRelayBufferBytes);
    EXPECT_EQ(ends, 1);
}

}  // namespace
}  // namespace pelmora
