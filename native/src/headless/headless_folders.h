// The browser data folders of headless runs: one per process under the local cache,
// named with the process id, and the folders of earlier runs cleaned away.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/result.h"

namespace pelmora {

// $XDG_CACHE_HOME (or ~/.cache) / it.pelmora.app / headless.
Result<std::string> headless_root_folder();

// A folder named with the id of a process that has ended, or "EBWebView"; never our own.
bool is_stale_pid_folder(std::string_view name, pid_t self);

// The stale sub-folders of `root` (folders only, links never); none when it cannot be listed.
std::vector<std::string> stale_headless_folders(const std::string& root, pid_t self);

// Removes what it can of `path` without following links; every error is ignored.
void remove_tree_best_effort(const std::string& path);

// Resolves the root, removes stale folders, and gives this process's folder (created 0700).
Result<std::string> prepare_headless_data_folder();

// The web engine's folder for the window: $XDG_CACHE_HOME (or ~/.cache) / it.pelmora.app /
// window, created 0700. The page keeps nothing there that it needs again.
Result<std::string> prepare_window_engine_folder();

// True when the web engine can take `path` as its folder: an absolute path whose name is
// UTF-8. The engine turns any other name into an empty one, and then writes its folders
// relative to the current folder.
bool engine_can_take_folder(std::string_view path);

}  // namespace pelmora
