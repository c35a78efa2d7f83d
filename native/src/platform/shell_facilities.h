// The shell's own facilities that the page calls besides the commands: folder picker,
// URL opener, window queries and desktop notifications. All run on the main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "bridge/bridge.h"

namespace pelmora {

// Runs facility `op` with its JSON arguments; `reply` is called once, maybe later (the
// folder picker answers when the dialog closes).
void run_facility(const std::string& op, const Json& args, GtkWindow* window, std::function<void(Result<Json>)> reply);

// The folder picker's dialog: shows it with a title and calls the choice once with the
// chosen path, or nothing when cancelled. Tests put a stand-in in place of the GTK dialog
// and get the previous one back.
using FolderChoice = std::function<void(std::optional<std::string>)>;
using FolderChooser = std::function<void(const std::string& title, GtkWindow* window, FolderChoice done)>;
FolderChooser set_folder_chooser_for_test(FolderChooser chooser);

Result<void> open_path_with_desktop(const std::string& path);
Result<void> reveal_path_with_desktop(const std::string& path);
Result<void> open_in_text_editor_with_desktop(const std::string& path);

}  // namespace pelmora
