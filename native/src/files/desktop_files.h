// The commands that hand a file or folder to the desktop (through the Desktop seam) and
// the lookup of the AGENTS.md files that apply to a work folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "files/files.h"

namespace pelmora {

class Desktop;

// The default program, then the text editor, then the file manager with the item
// selected; the last step's failure is the result.
Result<void> open_with_fallback(Desktop& desktop, const std::filesystem::path& path);

Result<void> open_memory_file(Desktop& desktop, const Root& root, bool reveal);
Result<void> open_config_file(Desktop& desktop);
Result<void> open_data_folder(Desktop& desktop, const std::optional<std::string>& path);

struct AgentsFile {
    std::string path;
    std::string content;
};

// The readable AGENTS.md files of `root` and every folder above it, outermost first.
Result<std::vector<AgentsFile>> find_agents_files(const std::string& root);

}  // namespace pelmora
