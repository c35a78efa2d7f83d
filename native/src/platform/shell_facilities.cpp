/*
 * Connects the shell's desktop operations to GTK and GIO: a replaceable folder chooser whose
 * default is the native file dialog, the window's focus, minimized and visible flags,
 * notifications over the session bus, and opening, revealing or editing files. Launches through
 * GAppInfo run on the main thread by way of run_on_main_and_wait, which blocks the caller until
 * the lambda has run, so results captured by reference are filled before they are returned.
 * Revealing first asks the file manager over D-Bus from the calling thread, and opens the parent
 * folder only when that fails.
 */
#include "platform/shell_facilities.h"

#include <memory>

#include "base/utf8.h"
#include "platform/app_shell.h"
#include "platform/gobject_ptr.h"
#include "platform/main_thread.h"

namespace pelmora {

namespace {

// The desktop's folder dialog: one folder, modal; `done` gets the chosen path or nothing.
void choose_folder_with_dialog(const std::string& title, GtkWindow* window, FolderChoice done) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), window, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // The callback moves to the heap for as long as the handler lives. The closure's destroy
    // notify deletes it when the handler is disconnected, which happens once the dialog is
    // finalized.
    auto* pending = std::make_unique<FolderChoice>(std::move(done)).release();
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            std::optional<std::string> chosen;
            if (response == GTK_RESPONSE_ACCEPT) {
                if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                    chosen = path;
                    g_free(path);
                }
            }
            (*static_cast<FolderChoice*>(data))(std::move(chosen));
            // Drops the reference gtk_file_chooser_native_new returned, after the callback has
            // run; the dialog then goes, and with it the handler and its callback.
            g_object_unref(dialog);
        }),
        pending, +[](gpointer data, GClosure*) { delete static_cast<FolderChoice*>(data); }, G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// A function-local static, so the default is in place on first use and a test's replacement stays
// until it is swapped back.
FolderChooser& folder_chooser() {
    static FolderChooser chooser = choose_folder_with_dialog;
    return chooser;
}

}  // namespace

// A null window reports all three flags false. minimized can be true only once the window is
// realized and has a GdkWindow.
Desktop::WindowState window_state_of(GtkWindow* window) {
    bool visible = window && gtk_widget_get_visible(GTK_WIDGET(window));
    bool focused = window && gtk_window_is_active(window);
    bool minimized = false;
    if (window) {
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window)))
            minimized = (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    return {focused, minimized, visible};
}

// The body's markup is escaped so text from a model or a chat shows as written.
void notify_with_desktop(const std::string& title, const std::string& body) {
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    GErrorHolder error;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
    if (bus) {
        GVariantBuilder actions, hints;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // Notify is sent with replaces id 0 (a new notification), the icon name, empty actions and
        // hints, and -1 for the server's default timeout. There is no callback, so no failure is
        // reported; without a session bus nothing is sent.
        g_dbus_connection_call(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
            "Notify",
            g_variant_new("(susssasa{sv}i)", "Pelmora", 0u, "pelmora", title.c_str(), escaped, &actions, &hints, -1),
            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        g_object_unref(bus);
    }
    g_free(escaped);
}

void choose_folder_over(const std::string& title, GtkWindow* window, FolderChoice done) {
    folder_chooser()(title, window, std::move(done));
}

namespace {

Result<void> launch_uri(const std::string& uri) {
    GErrorHolder error;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error.out())) return make_error(error.message());
    return {};
}

std::string file_uri(const std::string& path) {
    GObjectPtr<GFile> file = GObjectPtr<GFile>::adopt(g_file_new_for_path(path.c_str()));
    char* uri = g_file_get_uri(file.get());
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

}  // namespace

FolderChooser set_folder_chooser_for_test(FolderChooser chooser) {
    // Swapping hands the caller the previous chooser, so a second call restores it.
    std::swap(folder_chooser(), chooser);
    return chooser;
}

Result<void> open_path_with_desktop(const std::string& path) {
    Result<void> result;
    // Capturing result by reference holds because the wait returns only after the lambda has run.
    run_on_main_and_wait([&] { result = launch_uri(file_uri(path)); });
    return result;
}

// Asked of the file manager over D-Bus from the calling thread (a command's worker), not the
// main loop: its answer may take up to the call's 5 s, which the window must not wait out.
// GDBus runs the call on its own thread, so no main loop is needed to wait for it.
Result<void> reveal_path_with_desktop(const std::string& path) {
    GErrorHolder error;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
    if (bus) {
        std::string uri = file_uri(path);
        const char* uris[] = {uri.c_str(), nullptr};
        GErrorHolder call_error;
        // ShowItems takes the URIs and an empty startup id. The 5000 ms timeout bounds how long
        // the worker waits.
        GVariant* answer =
            g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, call_error.out());
        g_object_unref(bus);
        if (answer) {
            g_variant_unref(answer);
            return {};
        }
    }
    // Reached when there is no session bus or the call fails or times out. For /tmp/notes/a.txt,
    // the folder /tmp/notes is opened with its default handler instead, so the item itself is not
    // selected.
    Result<void> result;
    run_on_main_and_wait([&] {
        gchar* parent = g_path_get_dirname(path.c_str());
        result = launch_uri(file_uri(parent));
        g_free(parent);
    });
    return result;
}

Result<void> open_in_text_editor_with_desktop(const std::string& path) {
    Result<void> result;
    run_on_main_and_wait([&] {
        // The default handler for text/plain serves as the editor. When none is registered, an
        // error is returned without launching anything.
        GAppInfo* editor = g_app_info_get_default_for_type("text/plain", FALSE);
        if (!editor) {
            result = make_error("Nessun editor di testo disponibile");
            return;
        }
        GObjectPtr<GFile> file = GObjectPtr<GFile>::adopt(g_file_new_for_path(path.c_str()));
        // A stack-built list of one node names the single file to launch.
        GList files{file.get(), nullptr, nullptr};
        GErrorHolder error;
        if (!g_app_info_launch(editor, &files, nullptr, error.out())) result = make_error(error.message());
        g_object_unref(editor);
    });
    return result;
}

}  // namespace pelmora
