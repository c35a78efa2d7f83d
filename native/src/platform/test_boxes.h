// What the native boxes of the window showed, for end-to-end tests (test builds only): each box
// (a script dialog, the bar of a page that cannot be loaded again) appends one JSON line to the
// file PELMORA_TEST_DIALOG_LOG names once its buttons are on the screen: its kind, title and
// message, and each button's label and place on the screen, where a test clicks it as a person
// would. A release build, or a run without the variable, writes nothing.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace pelmora {

// `buttons` holds the box's buttons (looked for among its descendants).
void log_box_for_tests(GtkWidget* buttons, const char* kind, const std::string& title, const std::string& message);

}  // namespace pelmora
