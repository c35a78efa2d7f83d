/*
 * Shows the program as a StatusNotifierItem on the session bus. TrayIcon::create exports the
 * item's properties and methods at /StatusNotifierItem and a dbusmenu menu with an open and a quit
 * entry at /MenuBar, claims a unique bus name, then follows the watcher. Each time the watcher
 * appears, the item registers with it and asks whether a host is registered. The host signals and
 * the watcher's disappearance update the same flag, and on_host hears each change. All state lives
 * in Impl, whose destructor undoes what create set up. Builds without libdbusmenu fail at create.
 */
#include "platform/tray_sni.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>

#include "platform/gobject_ptr.h"

#if __has_include(<libdbusmenu-glib/server.h>)
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#define PELMORA_HAVE_DBUSMENU 1
#endif

namespace pelmora {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// Menu item ids: build_menu gives them to the entries, and on_menu_item dispatches on them.
constexpr int kOpenItem = 1;
constexpr int kQuitItem = 2;

// Parsed once in create into a static node; its single interface is the one registered.
constexpr const char* kItemXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Returns an empty array when there is no image. Otherwise it holds one entry of width, height and
// the ARGB bytes, the shape IconPixmap and the tooltip use.
GVariant* pixmaps(const std::optional<TrayImage>& image) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (image) {
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image->argb.data(), image->argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", image->width, image->height, bytes);
    }
    return g_variant_builder_end(&builder);
}

// The error's text without the D-Bus error name that GDBus puts in front of remote errors.
std::string gerror_text(GErrorHolder& error) {
    // Strips in place, so the holder's message stays changed afterwards.
    if (error.error) g_dbus_error_strip_remote_error(error.error);
    return error.message();
}

}  // namespace

// Shared by every GDBus and dbusmenu callback through its pointer as user data. registration,
// watch and host_signals stay 0 and bus_name stays empty until create sets them, and the
// destructor undoes only what is set.
struct TrayIcon::Impl {
    TrayOptions options;
    std::function<void()> on_open;
    std::function<void()> on_quit;
    std::function<void(bool)> on_host;
    GObjectPtr<GDBusConnection> bus;
    // Ends the replies still on their way when the icon goes.
    GObjectPtr<GCancellable> cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    std::string bus_name;
    guint registration = 0;
    guint watch = 0;
    guint host_signals = 0;
    // Counts the watcher's comings and goings, so that a late reply about an earlier watcher
    // changes nothing.
    unsigned watcher_generation = 0;
    // Starts false, so the first report of a host reaches on_host.
    bool host = false;
#ifdef PELMORA_HAVE_DBUSMENU
    GObjectPtr<DbusmenuServer> menu;
    GObjectPtr<DbusmenuMenuitem> root;
#endif

    ~Impl() {
        // Cancelling first makes each reply still on its way come back as cancelled, so finish
        // returns before reading the Impl being destroyed.
        g_cancellable_cancel(cancellable.get());
        if (watch) g_bus_unwatch_name(watch);
        if (host_signals) g_dbus_connection_signal_unsubscribe(bus.get(), host_signals);
        if (registration) g_dbus_connection_unregister_object(bus.get(), registration);
        if (!bus_name.empty()) {
            // Sent without a callback, so the destructor does not wait for the name's release.
            g_dbus_connection_call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "ReleaseName", g_variant_new("(s)", bus_name.c_str()), nullptr,
                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        }
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Every method, including ContextMenu, SecondaryActivate and Scroll, gets an empty reply
        // before anything runs; only Activate has an effect.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // A left click (released) on the icon brings the window back; the menu is the host's.
        if (g_str_equal(method, "Activate") && self->on_open) self->on_open();
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::string_view prop(name);
        // These values are fixed except the icon name, pixmap and tooltip text, which come from
        // TrayOptions. Menu points to the path build_menu serves.
        if (prop == "Category") return g_variant_new_string("ApplicationStatus");
        if (prop == "Id") return g_variant_new_string("pelmora");
        if (prop == "Title") return g_variant_new_string("Pelmora");
        if (prop == "Status") return g_variant_new_string("Active");
        if (prop == "WindowId") return g_variant_new_int32(0);
        if (prop == "IconName") return g_variant_new_string(self->options.icon_name.c_str());
        if (prop == "IconPixmap") return pixmaps(self->options.icon);
        if (prop == "ToolTip") {
            // The tooltip is (icon name, pixmaps, title, description): the tooltip text becomes
            // the title, and the description is empty.
            return g_variant_new("(s@a(iiay)ss)", self->options.icon_name.c_str(), pixmaps(self->options.icon),
                                 self->options.tooltip.c_str(), "");
        }
        if (prop == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (prop == "Menu") return g_variant_new_object_path(kMenuPath);
        // A name not in the XML gets no value.
        return nullptr;
    }

#ifdef PELMORA_HAVE_DBUSMENU
    // Both items share this handler. The item's id picks the callback, and a missing callback does
    // nothing.
    static void on_menu_item(DbusmenuMenuitem* item, guint, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        int id = dbusmenu_menuitem_get_id(item);
        if (id == kOpenItem && self->on_open) self->on_open();
        if (id == kQuitItem && self->on_quit) self->on_quit();
    }

    void build_menu() {
        // Served at the same path the Menu property gives hosts.
        menu = GObjectPtr<DbusmenuServer>::adopt(dbusmenu_server_new(kMenuPath));
        root = GObjectPtr<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
        for (auto [id, label] : {std::pair{kOpenItem, "Apri Pelmora"}, std::pair{kQuitItem, "Esci"}}) {
            DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(id);
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label);
            dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
            g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_item), this);
            dbusmenu_menuitem_child_append(root.get(), item);
            g_object_unref(item);  // the root holds it
        }
        dbusmenu_server_set_root(menu.get(), root.get());
    }
#endif

    void set_host(bool available) {
        // Repeated reports of the same state are dropped, so on_host runs only on a change.
        if (available == host) return;
        host = available;
        if (on_host) on_host(available);
    }

    // A reply on its way: the icon (unless the reply was cancelled with it) and the watcher it
    // was asked of.
    struct Pending {
        Impl* self;
        unsigned generation;
    };

    // The reply, or null when the icon is gone or the watcher changed meanwhile.
    static GVariant* finish(GObject* source, GAsyncResult* result, Pending* pending) {
        GErrorHolder error;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
        // Tested before pending->self is touched, because a cancelled reply can arrive after the
        // Impl is freed.
        if (g_error_matches(error.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return nullptr;
        if (pending->generation != pending->self->watcher_generation) {
            if (reply) g_variant_unref(reply);
            return nullptr;
        }
        if (!reply) pending->self->set_host(false);
        return reply;
    }

    void call_watcher(const char* interface, const char* method, GVariant* args, const GVariantType* reply_type,
                      GAsyncReadyCallback done) {
        // NO_AUTO_START keeps the call from starting a watcher that is not running. Each call
        // carries the generation current when it was sent, and its callback frees the Pending.
        g_dbus_connection_call(bus.get(), kWatcherName, kWatcherPath, interface, method, args, reply_type,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, cancellable.get(), done,
                               new Pending{this, watcher_generation});
    }

    // Whether the watcher has a host that shows icons.
    void read_host() {
        call_watcher(
            "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                // Owns the Pending from here, so every return frees it.
                std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                GVariant* reply = finish(source, result, pending.get());
                if (!reply) return;
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                // A value that is not a boolean counts as no host.
                pending->self->set_host(g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                                        g_variant_get_boolean(value));
                g_variant_unref(value);
                g_variant_unref(reply);
            });
    }

    // A watcher is there (at first, or a panel started or restarted): register with it, once.
    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Raising the generation first voids replies still owed by the previous watcher.
        ++self->watcher_generation;
        self->call_watcher(
            kWatcherName, "RegisterStatusNotifierItem", g_variant_new("(s)", self->bus_name.c_str()), nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                GVariant* reply = finish(source, result, pending.get());
                if (!reply) return;
                g_variant_unref(reply);
                // Only a successful registration leads to asking about the host.
                pending->self->read_host();
            });
    }

    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Also voids replies from the watcher that has gone.
        ++self->watcher_generation;
        self->set_host(false);
    }

    // The watcher says a host came or went: ask it again.
    static void on_host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                               GVariant*, gpointer data) {
        // Both signals re-read the property instead of trusting which one came, so the flag
        // follows the watcher's current answer.
        if (g_str_equal(signal, "StatusNotifierHostRegistered") ||
            g_str_equal(signal, "StatusNotifierHostUnregistered"))
            static_cast<Impl*>(data)->read_host();
    }
};

// Takes only 8-bit RGB pixbufs. Each pixel becomes four bytes in A, R, G, B order, with A set to
// 255 when there is no alpha channel. Example: an RGBA pixel 10, 20, 30, 128 becomes 128, 10, 20,
// 30, and a 16×16 icon gives 1024 bytes.
std::optional<TrayImage> tray_image_from_pixbuf(GdkPixbuf* pixbuf) {
    if (!pixbuf || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
        return std::nullopt;
    int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    // Fewer than three channels, or alpha without a fourth channel, cannot be read as RGB or RGBA.
    if (channels < 3 || (alpha && channels < 4)) return std::nullopt;
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    TrayImage image{.width = width, .height = height};
    image.argb.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        // Rows advance by the rowstride, which can exceed width times channels when rows are
        // padded.
        const guchar* row = pixels + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const guchar* p = row + x * channels;
            image.argb.insert(image.argb.end(), {alpha ? p[3] : guchar(255), p[0], p[1], p[2]});
        }
    }
    return image;
}

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as the unique_ptr's deleter requires.
TrayIcon::~TrayIcon() = default;

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(TrayOptions options, std::function<void()> on_open,
                                                   std::function<void()> on_quit, std::function<void(bool)> on_host) {
#ifndef PELMORA_HAVE_DBUSMENU
    return make_error("Impossibile creare l'icona nell'area di notifica: menu D-Bus non disponibile");
#else
    // Shared by every icon in the process, so no two icons request the same name.
    static std::atomic<int> next_instance{1};
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->on_open = std::move(on_open);
    impl->on_quit = std::move(on_quit);
    impl->on_host = std::move(on_host);

    GErrorHolder error;
    impl->bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    // Each early return destroys impl, whose destructor undoes only the steps already done.
    if (!impl->bus) return make_error("Impossibile creare l'icona nell'area di notifica: " + gerror_text(error));

    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    static const GDBusInterfaceVTable vtable = {Impl::on_method, Impl::on_property, nullptr, {}};
    // The object is exported before the name is claimed and the watcher followed, so a watcher
    // that calls back finds it in place.
    impl->registration = g_dbus_connection_register_object(impl->bus.get(), kItemPath, node->interfaces[0], &vtable,
                                                           impl.get(), nullptr, error.out());
    if (!impl->registration)
        return make_error("Impossibile creare l'icona nell'area di notifica: " + gerror_text(error));
    impl->build_menu();

    // The well-known name the watcher and hosts know the item by.
    std::string name =
        "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(next_instance++);
    // The name joins the process id and the instance counter; the first icon of process 4242, for
    // example, asks for org.kde.StatusNotifierItem-4242-1.
    GVariant* owned = g_dbus_connection_call_sync(
        impl->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, error.out());
    if (!owned) return make_error("Impossibile creare l'icona nell'area di notifica: " + gerror_text(error));
    g_variant_unref(owned);
    impl->bus_name = name;

    // The watcher is followed for the icon's whole life: its first appearance registers the
    // item, and so does each later one.
    impl->host_signals =
        g_dbus_connection_signal_subscribe(impl->bus.get(), kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, Impl::on_host_signal, impl.get(), nullptr);
    // Subscribed after the host signals. The watch calls on_watcher_appeared whenever the watcher
    // has an owner, including one that is already there, and on_watcher_vanished when it goes.
    impl->watch =
        g_bus_watch_name_on_connection(impl->bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       Impl::on_watcher_appeared, Impl::on_watcher_vanished, impl.get(), nullptr);
    return std::make_unique<TrayIcon>(std::move(impl));
#endif
}

// The last state set_host recorded; false until a host has been reported.
bool TrayIcon::host_available() const { return impl_->host; }

}  // namespace pelmora
