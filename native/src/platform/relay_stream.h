// The answer of an upstream HTTP request as the stream WebKit reads for the page's fetch. All
// of it runs on the main thread and never blocks: the upstream body is read asynchronously into
// a bounded buffer, reading stops while the buffer is full (the network is pushed back instead
// of the program) and goes on as the page's side drains it. How the upstream body ended is
// passed on: its end only when it ended whole, a reset, a short body or a decoding error as
// an error of the stream, after the bytes that did arrive.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <functional>

namespace pelmora {

// At most this many bytes of one answer wait between the network and the page.
inline constexpr std::size_t kRelayBufferBytes = std::size_t{256} << 10;
// The most one read of the upstream body asks for.
inline constexpr std::size_t kRelayReadBytes = std::size_t{64} << 10;

// A new stream (transfer full) over `upstream`. Cancelling `cancellable` ends the transfer: the
// upstream read is cancelled and the reader gets the error. `on_end` runs once on the main
// thread when the transfer is over (ended, failed, cancelled or the stream let go).
GInputStream* relay_stream_new(GInputStream* upstream, GCancellable* cancellable, std::function<void()> on_end,
                               std::size_t buffer_bytes = kRelayBufferBytes);

// Bytes the relay has taken from upstream so far (for tests of the bound).
std::size_t relay_stream_taken(GInputStream* relay);

}  // namespace pelmora
