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

void run_until_idle() {
    while (g_main_context_iteration(nullptr, FALSE)) {}
}

// A network side as the HTTP client is one: pushes pieces while the relay has room, waits for
// `on_room` when it has none, ends whole or broken after its last piece.
struct Feeder {
    std::string body;
    std::size_t at = 0;
    std::size_t piece = 64 << 10;
    GError* failure_at_end = nullptr;
    GInputStream* relay = nullptr;
    int rooms = 0;
    int releases = 0;
    std::size_t most_waiting = 0;
    std::size_t read = 0;

    void feed() {
        while (at < body.size() && relay_stream_has_room(relay)) {
            const std::size_t n = std::min(piece, body.size() - at);
            relay_stream_push(relay, body.substr(at, n));
            at += n;
            most_waiting = std::max(most_waiting, relay_stream_taken(relay) - read);
        }
        if (at == body.size()) {
            relay_stream_end(relay, failure_at_end);
            failure_at_end = nullptr;
            at++;  // ended
        }
    }
    RelayFeed callbacks() {
        return {.on_room =
                    [this] {
                        rooms++;
                        feed();
                    },
                .on_release = [this] { releases++; }};
    }
};

struct Outcome {
    std::string bytes;
    GQuark domain = 0;
    int code = -1;  // -1: ended whole
};

struct Read {
    gssize n = 0;
    GError* error = nullptr;
    bool done = false;
};

// Reads the stream as WebKit does, 8 KiB per asynchronous read, until its end or an error.
Outcome read_all(GInputStream* relay, Feeder* feeder = nullptr, GCancellable* cancellable = nullptr) {
    Outcome out;
    char buffer[8192];
    for (;;) {
        Read read;
        g_input_stream_read_async(
            relay, buffer, sizeof buffer, G_PRIORITY_DEFAULT, cancellable,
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
        if (feeder) feeder->read = out.bytes.size();
    }
}

// A reader that does not read holds the network side at the buffer's bound; as it reads, the
// network side is asked for more, with never more than the bound (and one piece) waiting, and
// every byte arrives in order.
TEST(RelayStream, TheFeedWaitsWhileTheReaderIsBehindAndGoesOnAsItReads) {
    Feeder feeder;
    feeder.body = random_bytes(std::size_t{8} << 20);
    auto relay = GObjectPtr<GInputStream>::adopt(relay_stream_new(feeder.callbacks()));
    feeder.relay = relay.get();
    feeder.feed();
    run_until_idle();
    EXPECT_LE(relay_stream_taken(relay.get()), kRelayBufferBytes + feeder.piece);
    EXPECT_GT(relay_stream_taken(relay.get()), std::size_t{0});
    EXPECT_EQ(feeder.rooms, 0);

    Outcome out = read_all(relay.get(), &feeder);
    EXPECT_EQ(out.code, -1);
    EXPECT_TRUE(out.bytes == feeder.body);
    EXPECT_LE(feeder.most_waiting, kRelayBufferBytes + feeder.piece);
    EXPECT_GT(feeder.rooms, 8);
    EXPECT_EQ(feeder.releases, 0);
}

// How the body ended reaches the reader after the bytes that did arrive: a body that broke is
// an error, never an end.
TEST(RelayStream, ABrokenBodyEndsInAnErrorAfterTheBytesThatArrived) {
    Feeder feeder;
    feeder.body = random_bytes(std::size_t{1} << 20);
    feeder.failure_at_end = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT, "Trasferimento interrotto");
    auto relay = GObjectPtr<GInputStream>::adopt(relay_stream_new(feeder.callbacks()));
    feeder.relay = relay.get();
    feeder.feed();

    Outcome out = read_all(relay.get(), &feeder);
    EXPECT_EQ(out.domain, G_IO_ERROR);
    EXPECT_EQ(out.code, G_IO_ERROR_PARTIAL_INPUT);
    EXPECT_TRUE(out.bytes == feeder.body);
    EXPECT_EQ(feeder.releases, 0);
}

// A reader that gives up (cancels its read, or lets the stream go) before the end tells the
// network side once, in a turn of its own; after a whole end nobody is told.
TEST(RelayStream, AReaderThatGivesUpReleasesTheFeedOnce) {
    Feeder feeder;
    feeder.body = random_bytes(std::size_t{2} << 20);
    auto cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    {
        auto relay = GObjectPtr<GInputStream>::adopt(relay_stream_new(feeder.callbacks()));
        feeder.relay = relay.get();
        feeder.feed();
        g_cancellable_cancel(cancellable.get());
        Outcome out = read_all(relay.get(), &feeder, cancellable.get());
        EXPECT_EQ(out.code, G_IO_ERROR_CANCELLED);
        g_input_stream_close(relay.get(), nullptr, nullptr);
    }
    run_until_idle();
    EXPECT_EQ(feeder.releases, 1);

    Feeder whole;
    whole.body = "breve";
    {
        auto relay = GObjectPtr<GInputStream>::adopt(relay_stream_new(whole.callbacks()));
        whole.relay = relay.get();
        whole.feed();
        EXPECT_EQ(read_all(relay.get()).bytes, "breve");
    }
    run_until_idle();
    EXPECT_EQ(whole.releases, 0);
}

}  // namespace
}  // namespace pelmora
