#include "platform/relay_stream.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "platform/gobject_ptr.h"

namespace pelmora {
namespace {

struct Relay {
    GObjectPtr<GInputStream> upstream;  // empty once let go
    GObjectPtr<GCancellable> cancellable;
    std::function<void()> on_end;
    std::size_t capacity = 0;
    // The priority the reader reads at; the upstream reads and their answers take it too, so a
    // transfer at full speed never starves sources of lower priority numbers (the web
    // process's messages among them).
    int priority = G_PRIORITY_DEFAULT;

    // Bytes read from upstream that the reader has not taken yet, oldest first.
    std::deque<std::string> chunks;
    std::size_t front_offset = 0;
    std::size_t buffered = 0;
    std::size_t taken = 0;
    std::string incoming;  // the target of the one upstream read in flight

    bool reading = false;
    bool ended = false;         // upstream ended whole
    GError* failure = nullptr;  // upstream ended broken
    bool closed = false;        // the reader let the stream go

    // The reader's read waiting for bytes.
    GTask* waiting = nullptr;
    void* out = nullptr;
    std::size_t count = 0;
    GCancellable* waiting_cancellable = nullptr;
    gulong waiting_handler = 0;

    ~Relay() { g_clear_error(&failure); }
};

}  // namespace
}  // namespace pelmora

extern "C" {
typedef struct {
    GInputStream parent_instance;
    pelmora::Relay* relay;
} PelmoraRelayStream;

typedef struct {
    GInputStreamClass parent_class;
} PelmoraRelayStreamClass;
}

G_DEFINE_TYPE(PelmoraRelayStream, pelmora_relay_stream, G_TYPE_INPUT_STREAM)

namespace pelmora {
namespace {

Relay* relay_of(gpointer stream) { return reinterpret_cast<PelmoraRelayStream*>(stream)->relay; }

void end_once(Relay* relay) {
    if (!relay->on_end) return;
    auto on_end = std::move(relay->on_end);
    relay->on_end = nullptr;
    on_end();
}

void on_upstream_closed(GObject* source, GAsyncResult* result, gpointer) {
    g_input_stream_close_finish(G_INPUT_STREAM(source), result, nullptr);
    g_object_unref(source);
}

// Lets the upstream stream go without waiting: a body that ended whole closes at once (its
// connection may serve the next request); one given up is cancelled first, so nothing more of
// it is read. Never while a read is in flight.
void release_upstream(Relay* relay) {
    if (!relay->upstream || relay->reading) return;
    const bool whole = relay->ended;
    if (!whole) g_cancellable_cancel(relay->cancellable.get());
    GInputStream* upstream = relay->upstream.release();
    g_input_stream_close_async(upstream, G_PRIORITY_DEFAULT, whole ? nullptr : relay->cancellable.get(),
                               on_upstream_closed, nullptr);
}

std::size_t take_bytes(Relay* relay, void* out, std::size_t count) {
    auto* dest = static_cast<char*>(out);
    std::size_t copied = 0;
    while (copied < count && !relay->chunks.empty()) {
        std::string& front = relay->chunks.front();
        std::size_t n = std::min(count - copied, front.size() - relay->front_offset);
        std::memcpy(dest + copied, front.data() + relay->front_offset, n);
        copied += n;
        relay->front_offset += n;
        if (relay->front_offset == front.size()) {
            relay->chunks.pop_front();
            relay->front_offset = 0;
        }
    }
    relay->buffered -= copied;
    return copied;
}

void pump(GInputStream* self);

// Completes the waiting read when there is something to give it: bytes first, then how the
// body ended.
void serve(GInputStream* self) {
    Relay* relay = relay_of(self);
    if (!relay->waiting) return;
    GTask* task = relay->waiting;
    const bool cancelled = g_cancellable_is_cancelled(relay->waiting_cancellable);
    if (relay->buffered == 0 && !relay->ended && !relay->failure && !cancelled) return;
    relay->waiting = nullptr;
    if (relay->waiting_handler) g_cancellable_disconnect(relay->waiting_cancellable, relay->waiting_handler);
    relay->waiting_handler = 0;
    relay->waiting_cancellable = nullptr;
    if (relay->buffered > 0 && !cancelled) {
        g_task_return_int(task, static_cast<gssize>(take_bytes(relay, relay->out, relay->count)));
    } else if (cancelled) {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operazione annullata");
    } else if (relay->failure) {
        g_task_return_error(task, g_error_copy(relay->failure));
    } else {
        g_task_return_int(task, 0);
    }
    g_object_unref(task);
}

void on_upstream_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<GInputStream*>(data);  // the reference taken for this read
    Relay* relay = relay_of(self);
    GError* error = nullptr;
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    relay->reading = false;
    if (n < 0) {
        relay->failure = error;
    } else if (n == 0) {
        relay->ended = true;
    } else {
        relay->incoming.resize(static_cast<std::size_t>(n));
        relay->taken += static_cast<std::size_t>(n);
        relay->buffered += static_cast<std::size_t>(n);
        relay->chunks.push_back(std::move(relay->incoming));
        relay->incoming = std::string();
    }
    if (relay->ended || relay->failure || relay->closed) {
        release_upstream(relay);
        end_once(relay);
    }
    serve(self);
    pump(self);
    g_object_unref(self);
}

// Reads more of the upstream body while there is room for a whole read.
void pump(GInputStream* self) {
    Relay* relay = relay_of(self);
    if (relay->reading || relay->ended || relay->failure || relay->closed || !relay->upstream) return;
    if (relay->buffered + kRelayReadBytes > std::max(relay->capacity, kRelayReadBytes)) return;
    relay->reading = true;
    relay->incoming.resize(kRelayReadBytes);
    g_input_stream_read_async(relay->upstream.get(), relay->incoming.data(), kRelayReadBytes, relay->priority,
                              relay->cancellable.get(), on_upstream_read, g_object_ref(self));
}

gboolean cancel_later(gpointer data) {
    g_cancellable_cancel(relay_of(data)->cancellable.get());
    return G_SOURCE_REMOVE;
}

// The reader gave up its read: the transfer ends (in a turn of its own, never inside the
// reader's cancel).
void on_reader_cancelled(GCancellable*, gpointer data) {
    g_idle_add_full(G_PRIORITY_DEFAULT, cancel_later, g_object_ref(data), g_object_unref);
}

void read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                GAsyncReadyCallback callback, gpointer data) {
    Relay* relay = relay_of(stream);
    relay->priority = priority;
    GTask* task = g_task_new(stream, cancellable, callback, data);
    g_task_set_priority(task, priority);
    if (g_task_return_error_if_cancelled(task)) {
        g_object_unref(task);
        return;
    }
    relay->waiting = task;
    relay->out = buffer;
    relay->count = count;
    relay->waiting_cancellable = cancellable;
    if (cancellable)
        relay->waiting_handler = g_cancellable_connect(cancellable, G_CALLBACK(on_reader_cancelled), stream, nullptr);
    serve(stream);
    pump(stream);
}

gssize read_finish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_int(G_TASK(result), error);
}

// A reader that reads synchronously gets what is there now, or "would block".
gssize read_now(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
    Relay* relay = relay_of(stream);
    if (relay->buffered > 0) {
        gssize n = static_cast<gssize>(take_bytes(relay, buffer, count));
        pump(stream);
        return n;
    }
    if (relay->failure) {
        g_propagate_error(error, g_error_copy(relay->failure));
        return -1;
    }
    if (relay->ended) return 0;
    pump(stream);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "Nessun dato per ora");
    return -1;
}

void close_relay(GInputStream* stream) {
    Relay* relay = relay_of(stream);
    if (relay->closed) return;
    relay->closed = true;
    if (relay->reading) g_cancellable_cancel(relay->cancellable.get());  // its end lets upstream go
    else release_upstream(relay);
    if (!relay->reading) end_once(relay);
}

gboolean close_now(GInputStream* stream, GCancellable*, GError**) {
    close_relay(stream);
    return TRUE;
}

// Closing never waits, so it happens here rather than on one of GIO's threads.
void close_async(GInputStream* stream, int, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(stream, cancellable, callback, data);
    close_relay(stream);
    g_task_return_boolean(task, TRUE);
    g_object_unref(task);
}

gboolean close_finish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_boolean(G_TASK(result), error);
}

}  // namespace
}  // namespace pelmora

static void pelmora_relay_stream_init(PelmoraRelayStream* self) { self->relay = new pelmora::Relay(); }

static void pelmora_relay_stream_finalize(GObject* object) {
    pelmora::Relay* relay = pelmora::relay_of(object);
    // No read is in flight here (each holds a reference), so upstream can go.
    relay->closed = true;
    pelmora::release_upstream(relay);
    pelmora::end_once(relay);
    delete relay;
    G_OBJECT_CLASS(pelmora_relay_stream_parent_class)->finalize(object);
}

static void pelmora_relay_stream_class_init(PelmoraRelayStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = pelmora_relay_stream_finalize;
    GInputStreamClass* stream = G_INPUT_STREAM_CLASS(klass);
    stream->read_fn = pelmora::read_now;
    stream->read_async = pelmora::read_async;
    stream->read_finish = pelmora::read_finish;
    stream->close_fn = pelmora::close_now;
    stream->close_async = pelmora::close_async;
    stream->close_finish = pelmora::close_finish;
}

namespace pelmora {

GInputStream* relay_stream_new(GInputStream* upstream, GCancellable* cancellable, std::function<void()> on_end,
                               std::size_t buffer_bytes) {
    auto* stream = static_cast<GInputStream*>(g_object_new(pelmora_relay_stream_get_type(), nullptr));
    Relay* relay = relay_of(stream);
    relay->upstream = GObjectPtr<GInputStream>::ref(upstream);
    relay->cancellable =
        cancellable ? GObjectPtr<GCancellable>::ref(cancellable) : GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    relay->on_end = std::move(on_end);
    relay->capacity = buffer_bytes;
    pump(stream);
    return stream;
}

std::size_t relay_stream_taken(GInputStream* relay) { return relay_of(relay)->taken; }

}  // namespace pelmora
