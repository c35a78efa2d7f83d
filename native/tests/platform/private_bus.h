// A private D-Bus daemon for one test program, and fake services on it that answer from a
// thread of their own.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "proc/process.h"
#include "support/temp_tree.h"

namespace pelmora::testing {

// Starts a dbus-daemon child that is kept for the object's life; if the start fails, address()
// stays empty.
class PrivateBus {
public:
    PrivateBus() {
        // --nofork keeps the daemon as this child, so ending daemon_ ends the bus;
        // --print-address=1 writes the address to standard output.
        auto child = Process::start(
            // The socket lives in the test's own folder: the session default leaves one in /tmp.
            {.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1",
                      "--address=unix:path=" + (folder_.path() / "bus").string()},
             .stderr_mode = StdioMode::Null});
        if (!child.ok()) return;
        daemon_ = std::move(child).value();
        // Reads up to the first newline, which is dropped; the blocking read makes the constructor
        // wait until the daemon prints its address.
        char c;
        while (::read(daemon_.stdout_fd.get(), &c, 1) == 1 && c != '\n') address_ += c;
    }
    const std::string& address() const { return address_; }

    // Each call opens a new connection, owned by the caller, that registers with the bus; errors
    // are discarded, so a failure gives null.
    static GDBusConnection* connect(const std::string& address) {
        return g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }

private:
    TempTree folder_;  // removed after the daemon has ended
    Process daemon_;   // ended with this object
    std::string address_;
};

// One object under a well-known name, served on its own connection and thread.
class FakeService {
public:
    using MethodHandler = std::function<void(const std::string& method, GVariant* params, GDBusMethodInvocation*)>;
    using PropertyHandler = std::function<GVariant*(const std::string& name)>;

    // Blocks until the thread has registered the object and requested the name; the thread uses
    // address and ready only before set_value, since both die when the constructor returns.
    FakeService(const std::string& address, std::string name, std::string path, const char* xml, MethodHandler methods,
                PropertyHandler properties = {})
        : name_(std::move(name)),
          path_(std::move(path)),
          methods_(std::move(methods)),
          properties_(std::move(properties)) {
        std::promise<void> ready;
        thread_ = std::thread([&, xml] {
            context_ = g_main_context_new();
            // Made the thread default before the connection and the registration, so calls to the
            // object are dispatched to this thread's loop rather than the test's.
            g_main_context_push_thread_default(context_);
            loop_ = g_main_loop_new(context_, FALSE);
            connection_ = PrivateBus::connect(address);
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
            // Static because the connection keeps the pointer; instances are told apart by this,
            // passed as user data. Only the XML's first interface is exported.
            static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
            g_dbus_connection_register_object(connection_, path_.c_str(), node->interfaces[0], &vtable, this, nullptr,
                                              nullptr);
            // Synchronous, so the name is requested before ready is set; a refusal is not
            // reported.
            GVariant* owned = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name_.c_str(), 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (owned) g_variant_unref(owned);
            g_dbus_node_info_unref(node);
            ready.set_value();
            g_main_loop_run(loop_);
            // Closing makes the bus drop the name, which is how tests see a service leave.
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
            g_main_loop_unref(loop_);
            g_main_context_pop_thread_default(context_);
            g_main_context_unref(context_);
        });
        ready.get_future().wait();
    }
    // The loop runs on the other thread, so the quit is scheduled into its context; join waits
    // until the connection is closed.
    ~FakeService() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }

private:
    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<FakeService*>(self)->methods_(method, params, invocation);
    }
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer self) {
        auto* service = static_cast<FakeService*>(self);
        return service->properties_ ? service->properties_(name) : nullptr;
    }

    std::string name_;
    std::string path_;
    MethodHandler methods_;
    PropertyHandler properties_;
    // Set by the thread before ready and read by the destructor; the promise orders the two.
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
};

// Polls `done` until it holds or `limit` passes, turning this thread's default main context
// meanwhile (objects registered from this thread answer through it).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {}
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs `work` (blocking D-Bus calls) on another thread while this one serves its main context.
template <class T>
T off_main(std::function<T()> work) {
    // The blocking call runs elsewhere while this thread turns its context, so objects served here
    // can answer it. Past 20 seconds, get() still waits, without turning the context.
    auto result = std::async(std::launch::async, std::move(work));
    eventually([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
               std::chrono::seconds(20));
    return result.get();
}

}  // namespace pelmora::testing
