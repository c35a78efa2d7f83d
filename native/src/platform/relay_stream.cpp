#include "platform/relay_stream.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>

#include "platform/gobject_ptr.h"

namespace pelmora {
namespace {

struct Relay {
    RelayFeed feed;
    std::size_t capacity = 0;

    // Bytes pushed that the reader has not taken yet, oldest first.
    std::deque<std::string> chunks;
    std::size_t front_offset = 0;
    std::size_t buffered = 0;
    std::size_t taken = 0;

    bool ended = false;         // the body ended whole
    GError* failure = nullptr;  // the body ended broken
    bool released = false;      // the reader let go before the end
    bool starved = false;       // a push found the buffer full: the feed waits for room
    guint room_source = 0;

    // The reader's read waiting for bytes.
    GTask* waiting = nullptr;
    void* out = nullptr;
    std::size_t count = 0;
    GCancellable* waiting_cancellable = nullptr;
    gulong waiting_handler = 0;

    ~Relay() {
        g_clear_error(&failure);
        if (room_source) g_source_remove(room_source);
    }
    bool over() const { return ended || failure; }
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

gboolean run_release(gpointer data) {
    auto* release = static_cast<std::function<void()>*>(data);
    (*release)();
    return G_SOURCE_REMOVE;
}

// The reader is gone before the end: the feed hears it in a turn of its own, never inside the
// reader's call (which may come from inside the feed's own push).
void release(Relay* relay) {
    if (relay->released || relay->over()) return;
    relay->released = true;
    if (!relay->feed.on_release) return;
    auto* callback = new std::function<void()>(std::move(relay->feed.on_release));
    relay->feed.on_release = nullptr;
    g_idle_add_full(G_PRIORITY_DEFAULT, run_release, callback,
                    [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

gboolean run_room(gpointer data) {
    Relay* relay = static_cast<Relay*>(data);
    relay->room_source = 0;
    if (relay->starved && !relay->released && !relay->over() && relay->buffered < relay->capacity) {
        relay->starved = false;
        if (relay->feed.on_room) relay->feed.on_room();
    }
    return G_SOURCE_REMOVE;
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
    // A feed that found the buffer full hears of the room once, in a turn of its own.
    if (relay->starved && relay->buffered < relay->capacity && !relay->room_source)
        relay->room_source = g_idle_add_full(G_PRIORITY_DEFAULT, run_room, relay, nullptr);
    return copied;
}

void drop_waiting(Relay* relay) {
    relay->waiting = nullptr;
    if (relay->waiting_handler) g_cancellable_disconnect(relay->waiting_cancellable, relay->waiting_handler);
    relay->waiting_handler = 0;
    relay->waiting_cancellable = nullptr;
}

// Completes the waiting read when there is something to give it: bytes first, then how the
// body ended.
void serve(Relay* relay) {
    if (!relay->waiting) return;
    GTask* task = relay->waiting;
    if (relay->buffered == 0 && !relay->over()) return;
    drop_waiting(relay);
    if (relay->buffered > 0) g_task_return_int(task, static_cast<gssize>(take_bytes(relay, relay->out, relay->count)));
    else if (relay->failure) g_task_return_error(task, g_error_copy(relay->failure));
    else g_task_return_int(task, 0);
    g_object_unref(task);
}

gboolean fail_cancelled_read(gpointer data) {
    auto* stream = static_cast<GInputStream*>(data);
    Relay* relay = relay_of(stream);
    if (relay->waiting && g_cancellable_is_cancelled(relay->waiting_cancellable)) {
        GTask* task = relay->waiting;
        drop_waiting(relay);
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operazione annullata");
        g_object_unref(task);
        release(relay);
    }
    return G_SOURCE_REMOVE;
}

// The reader gave up its read: the read fails and the transfer ends (in a turn of its own,
// never inside the reader's cancel).
void on_reader_cancelled(GCancellable*, gpointer data) {
    g_idle_add_full(G_PRIORITY_DEFAULT, fail_cancelled_read, g_object_ref(data), g_object_unref);
}

void read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                GAsyncReadyCallback callback, gpointer data) {
    Relay* relay = relay_of(stream);
    GTask* task = g_task_new(stream, cancellable, callback, data);
    g_task_set_priority(task, priority);
    if (g_task_return_error_if_cancelled(task)) {
        g_object_unref(task);
        release(relay);
        return;
    }
    relay->waiting = task;
    relay->out = buffer;
    relay->count = count;
    relay->waiting_cancellable = cancellable;
    if (cancellable)
        relay->waiting_handler = g_cancellable_connect(cancellable, G_CALLBACK(on_reader_cancelled), stream, nullptr);
    serve(relay);
}

gssize read_finish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_int(G_TASK(result), error);
}

// A reader that reads synchronously gets what is there now, or "would block".
gssize read_now(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
    Relay* relay = relay_of(stream);
    if (relay->buffered > 0) return static_cast<gssize>(take_bytes(relay, buffer, count));
    if (relay->failure) {
        g_propagate_error(error, g_error_copy(relay->failure));
        return -1;
    }
    if (relay->ended) return 0;
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "Nessun dato per ora");
    return -1;
}

gboolean close_now(GInputStream* stream, GCancellable*, GError**) {
    release(relay_of(stream));
    return TRUE;
}

// Closing never waits, so it happens here rather than on one of GIO's threads.
void close_async(GInputStream* stream, int, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(stream, cancellable, callback, data);
    release(relay_of(stream));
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
    pelmora::release(relay);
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

GInputStream* relay_stream_new(RelayFeed feed, std::size_t buffer_bytes) {
    auto* stream = static_cast<GInputStream*>(g_object_new(pelmora_relay_stream_get_type(), nullptr));
    Relay* relay = relay_of(stream);
    relay->feed = std::move(feed);
    relay->capacity = std::max<std::size_t>(buffer_bytes, 1);
    return stream;
}

bool relay_stream_has_room(GInputStream* stream) {
    Relay* relay = relay_of(stream);
    if (relay->buffered < relay->capacity) return true;
    relay->starved = true;
    return false;
}

void relay_stream_push(GInputStream* stream, std::string bytes) {
    Relay* relay = relay_of(stream);
    if (bytes.empty() || relay->over() || relay->released) return;
    relay->taken += bytes.size();
    relay->buffered += bytes.size();
    relay->chunks.push_back(std::move(bytes));
    if (relay->buffered >= relay->capacity) relay->starved = true;
    serve(relay);
}

void relay_stream_end(GInputStream* stream, GError* failure) {
    Relay* relay = relay_of(stream);
    if (relay->over()) {
        if (failure) g_error_free(failure);
        return;
    }
    if (failure) relay->failure = failure;
    else relay->ended = true;
    relay->feed = {};
    serve(relay);
}

std::size_t relay_stream_taken(GInputStream* relay) { return relay_of(relay)->taken; }

}  // namespace pelmora
