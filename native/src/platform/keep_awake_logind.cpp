/*
 * Holds off system sleep through logind while keep-awake is on. set(true) starts a holder thread
 * that asks logind for a sleep block lock over D-Bus, keeps the returned descriptor, and waits on
 * a shared Channel. set(false) closes that channel, the thread returns, and the descriptor closes,
 * which lifts the block. The mutex guards sender_, whose presence is the on/off state.
 */
#include "platform/keep_awake_logind.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <condition_variable>

#include "platform/gobject_ptr.h"

namespace pelmora {

namespace {

GObjectPtr<GDBusConnection> connect(const std::optional<std::string>& bus_address) {
    GErrorHolder error;
    if (!bus_address)
        return GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
    // A bus named by address needs the client-authentication and message-bus flags to behave like
    // the system bus.
    return GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        bus_address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out()));
}

// How long logind may take to answer; the exit joins the holder, so this bounds it too.
constexpr int kInhibitTimeoutMs = 5000;

}  // namespace

UniqueFd logind_inhibit_sleep(const std::optional<std::string>& bus_address) {
    auto bus = connect(bus_address);
    if (!bus) return {};
    GUnixFDList* fds_raw = nullptr;
    GErrorHolder error;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep", "Pelmora", "Pelmora resta attivo su richiesta", "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kInhibitTimeoutMs, nullptr, &fds_raw, nullptr, error.out());
    // The list is adopted before the reply is checked, so it is released on every path.
    auto fds = GObjectPtr<GUnixFDList>::adopt(fds_raw);
    if (!reply) return {};
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    if (!fds || index < 0) return {};
    // The list still owns its descriptors and closes them with itself, hence the duplicate.
    return UniqueFd(g_unix_fd_list_get(fds.get(), index, nullptr));  // a duplicate we own
}

// The holder thread waits on this until keep-awake goes off; nothing is ever sent.
struct KeepAwake::Channel {
    std::mutex mutex;
    std::condition_variable_any closed_changed;
    bool closed = false;

    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        closed_changed.notify_all();
    }
    // Returns when the channel closes or a stop is requested on the thread.
    void wait_closed(std::stop_token stop) {
        std::unique_lock lock(mutex);
        closed_changed.wait(lock, stop, [&] { return closed; });
    }
};

KeepAwake::KeepAwake(Inhibitor inhibitor) : inhibitor_(std::move(inhibitor)) {}

KeepAwake::~KeepAwake() { set(false); }

void KeepAwake::set(bool on) {
    std::lock_guard lock(lock_);
    // Setting the state it already has does nothing.
    if (on == static_cast<bool>(sender_)) return;
    if (!on) {
        sender_->close();
        sender_.reset();
        return;
    }
    auto channel = std::make_shared<Channel>();
    bool started = holders_.start([channel, inhibitor = inhibitor_](std::stop_token stop) {
        // The descriptor lives until the wait returns and is closed when `held` goes out of scope;
        // an invalid one still leaves the thread waiting, so on() reports true.
        UniqueFd held = inhibitor();
        channel->wait_closed(stop);
    });
    if (!started) return;  // no thread, no keep-awake; the next "on" tries again
    sender_ = std::move(channel);
}

bool KeepAwake::on() const {
    std::lock_guard lock(lock_);
    return static_cast<bool>(sender_);
}

}  // namespace pelmora
