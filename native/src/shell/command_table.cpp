#include "shell/command_table.h"

#include <array>

#include "files/fs_commands.h"
#include "headless/headless_commands.h"
#include "inspect/inspect_commands.h"
#include "live/live_commands.h"
#include "mcp/mcp_commands.h"
#include "run/cmd_commands.h"
#include "shell/shell_commands.h"
#include "snapshot/snapshot_commands.h"
#include "update/update_run.h"

namespace pelmora {

namespace {

using enum CommandMode;

// The raw bodies: a file for the data folder (a chat, an image, a document for a knowledge
// base) and an update's installer.
constexpr std::size_t kFileBodyLimit = std::size_t{256} << 20;
constexpr std::size_t kInstallerBodyLimit = std::size_t{1} << 30;

// Bodies not built yet stay null and are declined like unknown names.
const std::array<CommandSpec, 34> kCommands{{
    // Workspace files and data
    {"fs_list", Async, fs_list_command},
    {"fs_read", Async, fs_read_command},
    {"fs_read_bytes", Async, fs_read_bytes_command},
    {"fs_search", Async, fs_search_command},
    {"fs_write", Async, fs_write_command},
    {"fs_delete", Async, fs_delete_command},
    {"data_write_bytes", Async, data_write_bytes_command, kFileBodyLimit},
    {"data_dir", Async, data_dir_command},
    {"memory_open", Async, memory_open_command},
    {"open_config", Async, open_config_command},
    {"open_data_dir", Async, open_data_dir_command},
    {"find_agents_md", Async, find_agents_md_command},
    {"skill_install", Async, skill_install_command},
    {"snapshot_create", Async, snapshot_create_command},
    {"snapshot_restore", Async, snapshot_restore_command},
    {"snapshot_delete", Async, snapshot_delete_command},
    // Processes and MCP servers
    {"cmd_run", Async, cmd_run_command},
    {"cmd_kill", Async, cmd_kill_command},
    {"mcp_start", Async, mcp_start_command},
    {"mcp_send", Async, mcp_send_command},
    {"mcp_stop", Async, mcp_stop_command},
    // Preview server and page inspection
    {"page_inspect", Async, page_inspect_command},
    {"live_start", Sync, live_start_command},
    {"live_stop", Sync, live_stop_command},
    {"live_list", Sync, live_list_command},
    // Application shell
    {"update_run", Async, update_run_command, kInstallerBodyLimit},
    {"cli_job", Sync, cli_job_command},
    {"cli_write", Sync, cli_write_command},
    {"cli_exit", Sync, cli_exit_command},
    {"keep_awake", Sync, keep_awake_command},
    {"set_close_to_tray", Sync, set_close_to_tray_command},
    {"update_configured", Sync, update_configured_command},
    {"update_manifest_override", Sync, update_manifest_override_command},
    {"telegram_api_base", Sync, telegram_api_base_command},
}};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
    if (name.size() < 7 || name.size() > 24) return nullptr;
    for (const CommandSpec& entry : kCommands) {
        if (entry.name.size() == name.size() && entry.name == name) return entry.body ? &entry : nullptr;
    }
    return nullptr;
}

}  // namespace pelmora
