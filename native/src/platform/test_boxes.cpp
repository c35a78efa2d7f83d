/*
 * In test builds, log_box_for_tests holds a reference on the box and polls it every 50 ms. Once
 * each of its buttons is mapped, has a GdkWindow and is wider than one pixel, it appends one JSON
 * line with the box's texts and each button's screen rectangle. A box whose buttons are not placed
 * within 200 tries (about 10 s) is dropped unlogged. Other builds compile an empty function.
 */
#include "platform/test_boxes.h"

#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelmora {

#ifdef PELMORA_TEST_HOOKS
namespace {

// Owns the reference taken on buttons, which forget releases along with the struct. tries counts
// the timer's runs.
struct PendingLog {
    GtkWidget* buttons;
    std::string kind;
    std::string title;
    std::string message;
    int tries = 0;
};

// A box gone before it was laid out is not waited for longer than this many frames.
constexpr int kMaxTries = 200;

void forget(PendingLog* pending) {
    g_object_unref(pending->buttons);
    delete pending;
}

// Walks depth-first in container order; a button's own children are not searched.
void collect_buttons(GtkWidget* widget, std::vector<GtkWidget*>& found) {
    if (GTK_IS_BUTTON(widget)) {
        found.push_back(widget);
        return;
    }
    if (!GTK_IS_CONTAINER(widget)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child; child = child->next) collect_buttons(GTK_WIDGET(child->data), found);
    g_list_free(children);
}

// Written once the buttons have their place on the screen: after the frame that lays them out.
gboolean write_when_placed(gpointer data) {
    auto* pending = static_cast<PendingLog*>(data);
    std::vector<GtkWidget*> buttons;
    collect_buttons(pending->buttons, buttons);
    nlohmann::json placed = nlohmann::json::array();
    for (GtkWidget* button : buttons) {
        GtkAllocation box;
        gtk_widget_get_allocation(button, &box);
        GdkWindow* window = gtk_widget_get_window(button);
        // One unplaced button makes the whole pass retry, dropping the buttons already measured in
        // this pass.
        if (!window || box.width <= 1 || !gtk_widget_get_mapped(button)) {
            if (++pending->tries < kMaxTries) return G_SOURCE_CONTINUE;
            forget(pending);
            return G_SOURCE_REMOVE;
        }
        int x = 0, y = 0;
        // The allocation is relative to the GdkWindow the button draws on, so adding that window's
        // origin gives screen coordinates.
        gdk_window_get_origin(window, &x, &y);
        placed.push_back({{"label", gtk_button_get_label(GTK_BUTTON(button)) ?: ""},
                          {"x", x + box.x},
                          {"y", y + box.y},
                          {"width", box.width},
                          {"height", box.height}});
    }
    // The variable is read again here. If it was cleared meanwhile, nothing is written, but the
    // box is still released.
    if (const char* path = g_getenv("PELMORA_TEST_DIALOG_LOG")) {
        nlohmann::json line = {
            {"kind", pending->kind}, {"title", pending->title}, {"message", pending->message}, {"buttons", placed}};
        std::ofstream(path, std::ios::app) << line.dump() << '\n';
    }
    forget(pending);
    return G_SOURCE_REMOVE;
}

}  // namespace

void log_box_for_tests(GtkWidget* buttons, const char* kind, const std::string& title, const std::string& message) {
    if (!g_getenv("PELMORA_TEST_DIALOG_LOG")) return;
    g_object_ref(buttons);
    g_timeout_add(50, write_when_placed, new PendingLog{buttons, kind, title, message});
}
#else
void log_box_for_tests(GtkWidget*, const char*, const std::string&, const std::string&) {}
#endif

}  // namespace pelmora
