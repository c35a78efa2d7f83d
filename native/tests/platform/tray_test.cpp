/*
 * Tests the tray icon against one private session bus shared by the suite. FakeWatcher serves the
 * watcher name on its own thread, records registrations and reports a host; HostSide plays the
 * host with blocking calls over its own connection. The icon answers through the test thread's
 * main context, so tests wait with eventually, which turns it, and make host calls through
 * off_main. One test checks the pixbuf conversion alone.
 */
#include "platform/tray_sni.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/private_bus.h"

namespace pelmora {
namespace {

// The watcher interface as FakeService exports it: one method taking the item's service string,
// and two read-only properties.
constexpr const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)XML";

// A panel's watcher: records the items that register.
class FakeWatcher {
public:
    // The handler runs on the service thread, so the list is guarded against items() on the test
    // thread; &s borrows the string, which push_back copies. Properties report a registered host
    // and 0 for anything else.
    explicit FakeWatcher(const std::string& address)
        : service_(
              address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
              [this](const std::string&, GVariant* params, GDBusMethodInvocation* invocation) {
                  const char* name;
                  g_variant_get(params, "(&s)", &name);
                  {
                      std::lock_guard lock(mutex_);
                      items_.push_back(name);
                  }
                  g_dbus_method_invocation_return_value(invocation, nullptr);
              },
              [](const std::string& name) -> GVariant* {
                  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
                  return g_variant_new_int32(0);
              }) {}

    // Returns a copy, so the caller reads it without the lock.
    std::vector<std::string> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> items_;
    // Declared last, so it is destroyed first and its thread stops before the mutex and the list
    // go away.
    testing::FakeService service_;
};

// What a tray host reads and does, over a connection of its own.
class HostSide {
public:
    explicit HostSide(const std::string& address) : bus_(testing::PrivateBus::connect(address)) {}
    ~HostSide() { g_object_unref(bus_); }

    // Synchronous with a 5 s timeout and errors discarded: null means any failure. Because it
    // blocks, tests run it through off_main.
    GVariant* call(const std::string& name, const char* path, const char* iface, const char* method, GVariant* args) {
        return g_dbus_connection_call_sync(bus_, name.c_str(), path, iface, method, args, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }
    // Properties.Get answers (v); the inner value is printed without type annotations, e.g.
    // '/MenuBar' for the menu path. A missing reply gives "<no reply>".
    std::string item_property(const std::string& name, const char* property) {
        GVariant* reply = call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
        if (!reply) return "<no reply>";
        GVariant* value;
        g_variant_get(reply, "(v)", &value);
        gchar* text = g_variant_print(value, FALSE);
        std::string out = text;
        g_free(text);
        g_variant_unref(value);
        g_variant_unref(reply);
        return out;
    }
    // The labels of the menu's top level, as dbusmenu's GetLayout gives them.
    std::vector<std::string> menu_labels(const std::string& name) {
        // GetLayout from the root, at any depth, with all properties; the reply is (revision, (id,
        // properties, children)), and each child is a variant wrapping the same triple. Top-level
        // items without a label are skipped.
        GVariant* reply = call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        std::vector<std::string> labels;
        if (!reply) return labels;
        GVariant* layout = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            GVariant* props = g_variant_get_child_value(child, 1);
            const char* label = nullptr;
            if (g_variant_lookup(props, "label", "&s", &label)) labels.push_back(label);
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(reply);
        return labels;
    }
    // Sends a clicked event to item id; true only means a reply came, so tests check the action
    // through their counters.
    bool click_menu_item(const std::string& name, int id) {
        GVariant* reply = call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }
    bool left_click_icon(const std::string& name) {
        GVariant* reply =
            call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 10));
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }
    // A missing reply reads as no owner.
    bool has_owner(const std::string& name) {
        GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                               g_variant_new("(s)", name.c_str()));
        gboolean owned = FALSE;
        if (reply) g_variant_get(reply, "(b)", &owned);
        if (reply) g_variant_unref(reply);
        return owned;
    }

private:
    GDBusConnection* bus_;
};

// One bus for all tests in the suite, ended after the last one.
class TrayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One session bus for this program, named before GIO first reads the address.
        bus_ = std::make_unique<testing::PrivateBus>();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    }
    static void TearDownTestSuite() { bus_.reset(); }
    static std::unique_ptr<testing::PrivateBus> bus_;
};
std::unique_ptr<testing::PrivateBus> TrayTest::bus_;

// The icon follows the panel's watcher for as long as it lives: none at first (no host, so
// the shell minimises), then one that appears (the icon registers once and has a host), goes
// away (no host) and comes back (registers again, once).
TEST_F(TrayTest, FollowsTheWatcherAsItComesAndGoes) {
    // heard records each availability the icon reports.
    std::vector<bool> heard;
    auto tray = TrayIcon::create(
        {}, [] {}, [] {}, [&](bool available) { heard.push_back(available); });
    ASSERT_TRUE(tray.ok()) << tray.message();
    // The condition never holds, so this turns the main context for the full 500 ms, letting late
    // registrations or reports arrive before counts are checked.
    auto settle = [] { testing::eventually([] { return false; }, std::chrono::milliseconds(500)); };
    settle();
    // No watcher yet: there is no host, and the empty heard shows the initial state is not
    // reported.
    EXPECT_FALSE((*tray)->host_available());
    EXPECT_TRUE(heard.empty());

    // A new watcher starts with no items, so one item after settling means one registration.
    auto watcher = std::make_unique<FakeWatcher>(bus_->address());
    ASSERT_TRUE(testing::eventually([&] { return (*tray)->host_available(); }));
    settle();
    EXPECT_EQ(watcher->items().size(), 1u);

    // Its connection closes and the name goes, so the icon must see no host.
    watcher.reset();
    ASSERT_TRUE(testing::eventually([&] { return !(*tray)->host_available(); }));

    watcher = std::make_unique<FakeWatcher>(bus_->address());
    ASSERT_TRUE(testing::eventually([&] { return (*tray)->host_available(); }));
    settle();
    EXPECT_EQ(watcher->items().size(), 1u);
    EXPECT_EQ(heard, (std::vector<bool>{true, false, true}));
}

// The icon registers with the watcher; a host reads its tooltip and two-item menu; "Apri
// Pelmora" and a left click open, "Esci" quits; destroying it leaves the bus.
TEST_F(TrayTest, ShowsTheMenuAndRunsItsActions) {
    FakeWatcher watcher(bus_->address());
    int opened = 0, quit = 0;
    auto tray = TrayIcon::create(
        {}, [&] { ++opened; }, [&] { ++quit; });
    ASSERT_TRUE(tray.ok()) << tray.message();
    ASSERT_TRUE(testing::eventually([&] { return (*tray)->host_available(); }));
    ASSERT_EQ(watcher.items().size(), 1u);
    // The registered string is used as the bus name for every host call.
    std::string name = watcher.items()[0];

    HostSide host(bus_->address());
    std::vector<std::string> labels;
    // Retried until the menu answers with labels; each try goes through off_main because the icon
    // answers on this thread.
    ASSERT_TRUE(testing::eventually([&] {
        labels = testing::off_main<std::vector<std::string>>([&] { return host.menu_labels(name); });
        return !labels.empty();
    }));
    EXPECT_EQ(labels, (std::vector<std::string>{"Apri Pelmora", "Esci"}));
    // ToolTip is (icon name, pixmaps, title, description) in the StatusNotifierItem form.
    EXPECT_EQ(testing::off_main<std::string>([&] { return host.item_property(name, "ToolTip"); }),
              "('', [], 'Pelmora – collegato a Telegram', '')");
    EXPECT_EQ(testing::off_main<std::string>([&] { return host.item_property(name, "Menu"); }), "'/MenuBar'");
    EXPECT_EQ(testing::off_main<std::string>([&] { return host.item_property(name, "Id"); }), "'pelmora'");

    // Ids 1 and 2 are the two items in label order; actions run from the main context, so counters
    // are awaited. opened staying at 2 shows quitting does not open.
    ASSERT_TRUE(testing::off_main<bool>([&] { return host.click_menu_item(name, 1); }));
    ASSERT_TRUE(testing::eventually([&] { return opened == 1; }));
    ASSERT_TRUE(testing::off_main<bool>([&] { return host.left_click_icon(name); }));
    ASSERT_TRUE(testing::eventually([&] { return opened == 2; }));
    ASSERT_TRUE(testing::off_main<bool>([&] { return host.click_menu_item(name, 2); }));
    ASSERT_TRUE(testing::eventually([&] { return quit == 1; }));
    EXPECT_EQ(opened, 2);

    // Resetting the held pointer destroys the icon; its name must then lose its owner, checked off
    // the main thread on each poll.
    tray->reset();
    EXPECT_TRUE(testing::eventually([&] { return !testing::off_main<bool>([&] { return host.has_owner(name); }); }));
}

// A themed or pixel icon reaches the host in StatusNotifierItem's ARGB form.
TEST_F(TrayTest, ConvertsThePixbufIcon) {
    // A 2×1 pixbuf with alpha and 8 bits per sample: RGBA pixels (10,20,30,40) and (50,60,70,80)
    // must come out alpha first, as 40,10,20,30 and 80,50,60,70.
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2, 1);
    guchar* px = gdk_pixbuf_get_pixels(pixbuf);
    const guchar rgba[] = {10, 20, 30, 40, 50, 60, 70, 80};
    std::copy(std::begin(rgba), std::end(rgba), px);
    auto image = tray_image_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 2);
    EXPECT_EQ(image->argb, (std::vector<unsigned char>{40, 10, 20, 30, 80, 50, 60, 70}));
    EXPECT_FALSE(tray_image_from_pixbuf(nullptr));
}

}  // namespace
}  // namespace pelmora
