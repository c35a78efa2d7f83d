// The desktop behind the shell's own operations (shell/shell_operations.h): the folder dialog,
// the window's state and desktop notifications, and the opener of files and folders. The
// operations run on the main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "bridge/desktop.h"

namespace pelmora {

// The folder picker's dialog: shows it with a title and calls the choice once with the
// chosen path, or nothing when cancelled. Tests put a stand-in in place of the GTK dialog
// and get the previous one back.
using FolderChoice = std::function<void(std::optional<std::string>)>;
using FolderChooser = std::function<void(const std::string& title, GtkWindow* window, FolderChoice done)>;
FolderChooser set_folder_chooser_for_test(FolderChooser chooser);

// Shows the folder dialog (or the test's stand-in) over `window`.
void choose_folder_over(const std::string& title, GtkWindow* window, FolderChoice done);
Desktop::WindowState window_state_of(GtkWindow* window);
// A notification through the freedesktop service; the body's markup is escaped.
void notify_with_desktop(const std::string& title, const std::string& body);

Result<void> open_path_with_desktop(const std::string& path);
Result<void> reveal_path_with_desktop(const std::string& path);
Result<void> open_in_text_editor_with_desktop(const std::string& path);

}  // namespace pelmora
