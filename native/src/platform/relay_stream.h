// The answer of an upstream HTTP request as the stream WebKit reads for the page's fetch. All
// of it runs on the main thread and never blocks: the network side pushes what arrived into a
// bounded buffer, stops while the buffer is full (the network is pushed back instead of the
// program) and is told when the page's side has drained it. How the upstream body ended is
// passed on: its end only when it ended whole, a cut or damaged body as an error of the
// stream, after the bytes that did arrive.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <functional>
#include <string>

namespace pelmora {

// At most this many bytes of one answer wait between the network and the page (one push more
// may go past it).
inline constexpr std::size_t kRelayBufferBytes = std::size_t{256} << 10;

struct RelayFeed {
    // The buffer has room again after it was full. Runs in a turn of the main loop of its own.
    std::function<void()> on_room;
    // The reader let the stream go, or gave up a read, before the end: the transfer is no
    // longer wanted. Runs at most once, in a turn of the main loop of its own.
    std::function<void()> on_release;
};

// A new stream (transfer full) fed by `relay_stream_push` and ended by `relay_stream_end`.
GInputStream* relay_stream_new(RelayFeed feed, std::size_t buffer_bytes = kRelayBufferBytes);

// Whether the buffer has room for more bytes now.
bool relay_stream_has_room(GInputStream* relay);
// Hands the reader the next bytes of the body.
void relay_stream_push(GInputStream* relay, std::string bytes);
// Ends the body: whole when `failure` is null, else that error (taken over) after the bytes
// pushed so far. Later ends are ignored.
void relay_stream_end(GInputStream* relay, GError* failure);

// Bytes pushed so far (for tests of the bound).
std::size_t relay_stream_taken(GInputStream* relay);

}  // namespace pelmora
