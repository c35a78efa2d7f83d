// Bridge adapters of the workspace file and data commands: each reads its arguments in
// order and calls the plain function of files.h, search.h, desktop_files.h or skills.h.
#pragma once

#include "bridge/bridge.h"
#include "bridge/services.h"

namespace pelmora {

CommandResult fs_list_command(Services&, const Args&);
CommandResult fs_read_command(Services&, const Args&);
CommandResult fs_read_bytes_command(Services&, const Args&);
CommandResult fs_search_command(Services&, const Args&);
CommandResult fs_write_command(Services&, const Args&);
CommandResult fs_delete_command(Services&, const Args&);
CommandResult data_write_bytes_command(Services&, const Args&);
CommandResult data_dir_command(Services&, const Args&);
CommandResult memory_open_command(Services&, const Args&);
CommandResult open_config_command(Services&, const Args&);
CommandResult open_data_dir_command(Services&, const Args&);
CommandResult find_agents_md_command(Services&, const Args&);
CommandResult skill_install_command(Services&, const Args&);

}  // namespace pelmora
