/*
 * Replaces WebKit's in-page script dialogs with GTK message boxes. take_script_dialogs attaches
 * on_script_dialog, which builds a modal box over the view's toplevel window and returns at once;
 * the WebKit dialog stays open, held by a reference, until the user answers. An OpenDialog links
 * the box to that dialog. The box's response and destroy handlers both go through answer, which
 * sets the result, closes the dialog and releases it once; the destroy handler then frees the
 * OpenDialog.
 */
#include "platform/script_dialogs.h"

#include <string>

#include "platform/test_boxes.h"

namespace pelmora {

namespace {

// A message longer than this is cut: a label laid out over megabytes would hold the window.
constexpr gsize kShownMessageBytes = 8000;

// A null message gives an empty string. For a 9000-byte message the search starts at byte 8000. If
// a character begins there, the first 8000 bytes are kept; if byte 8000 falls inside a character
// that began at byte 7998, 7998 bytes are kept. The ellipsis then follows.
std::string shown_message(const char* message) {
    std::string text = message ? message : "";
    if (text.size() <= kShownMessageBytes) return text;
    // Cut at a character's start, never inside one.
    const char* end = g_utf8_find_prev_char(text.c_str(), text.c_str() + kShownMessageBytes + 1);
    text.resize(end ? static_cast<std::size_t>(end - text.c_str()) : 0);
    return text + "…";
}

// Lives from the box's creation until its destroy signal. entry is set only for prompts, and
// answered stops a second answer after the response handler has replied.
struct OpenDialog {
    WebKitScriptDialog* dialog;
    GtkWidget* entry = nullptr;
    bool answered = false;
};

// Called from the response handler and again from the destroy handler that follows it. Only the
// first call sets the answer, closes the WebKit dialog and drops the reference taken when the box
// was built; an alert is only closed.
void answer(OpenDialog* open, bool yes) {
    if (open->answered) return;
    open->answered = true;
    WebKitScriptDialog* dialog = open->dialog;
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: webkit_script_dialog_confirm_set_confirmed(dialog, yes); break;
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            // A cancelled prompt answers null: no text is set.
            if (yes && open->entry)
                webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(open->entry)));
            break;
        case WEBKIT_SCRIPT_DIALOG_ALERT: break;
    }
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
}

// Returning TRUE in every branch keeps WebKit from drawing its own dialog. The mode arrives packed
// as an int in the handler's user data.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
    auto how = static_cast<ScriptDialogs>(GPOINTER_TO_INT(data));
    WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (how == ScriptDialogs::Dismissed) {
        // The answer a dismissed box gives: false to confirm, null to prompt.
        return TRUE;
    }
    const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
    const char* kind = alert                                  ? "alert"
                       : type == WEBKIT_SCRIPT_DIALOG_PROMPT  ? "prompt"
                       : type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? "confirm"
                                                              : "beforeunload";
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    // gtk_widget_get_toplevel returns the view itself when it is not inside a window, so the box
    // then gets no parent.
    GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    std::string message = shown_message(webkit_script_dialog_get_message(dialog));
    GtkWidget* box = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), "Pelmora");
    // Only questions get a cancel button. The default response makes Enter choose OK, and the
    // prompt's entry activates that default.
    if (!alert) gtk_dialog_add_button(GTK_DIALOG(box), "Annulla", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);

    // The ref keeps the WebKit dialog alive after this handler returns; answer releases it.
    auto* open = new OpenDialog{webkit_script_dialog_ref(dialog)};
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        open->entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(open->entry), webkit_script_dialog_prompt_get_default_text(dialog));
        gtk_entry_set_activates_default(GTK_ENTRY(open->entry), TRUE);
        gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), open->entry, FALSE,
                         FALSE, 0);
    }
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer data) {
                         answer(static_cast<OpenDialog*>(data), response == GTK_RESPONSE_OK);
                         gtk_widget_destroy(GTK_WIDGET(shown));
                     }),
                     open);
    // Gone without an answer (its window closed): the page is answered "no" all the same.
    g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* gone = static_cast<OpenDialog*>(data);
                         answer(gone, false);
                         delete gone;
                     }),
                     open);
    // The box itself is the container that the test log searches for buttons.
    log_box_for_tests(box, kind, "Pelmora", message);
    gtk_widget_show_all(box);
    gtk_window_present(GTK_WINDOW(box));
    return TRUE;
}

}  // namespace

void take_script_dialogs(WebKitWebView* view, ScriptDialogs how) {
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), GINT_TO_POINTER(static_cast<int>(how)));
}

}  // namespace pelmora
