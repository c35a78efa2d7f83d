/*
 * Bridge commands for MCP servers: each reads its named arguments and calls the matching function
 * in mcp.h. An argument that cannot be read, or a failing call, ends the command with that error;
 * success answers null.
 */
#include "mcp/mcp_commands.h"

#include "mcp/mcp.h"

namespace pelmora {

CommandResult mcp_start_command(Services& services, const Args& args) {
    McpStartRequest request;
    request.id = PELMORA_TRY(args.text("id"));
    request.command = PELMORA_TRY(args.text("command"));
    request.args = PELMORA_TRY(args.texts("args"));
    request.env = PELMORA_TRY(args.text_map("env"));
    // Null or empty cwd both start the server in our own folder.
    request.cwd = PELMORA_TRY(args.text_or_null("cwd"));
    PELMORA_TRY_VOID(mcp_start(services.mcp, services.events, request));
    return Reply{Json(nullptr)};
}

CommandResult mcp_send_command(Services& services, const Args& args) {
    std::string id = PELMORA_TRY(args.text("id"));
    std::string message = PELMORA_TRY(args.text("message"));
    PELMORA_TRY_VOID(mcp_send(services.mcp, id, message));
    return Reply{Json(nullptr)};
}

CommandResult mcp_stop_command(Services& services, const Args& args) {
    std::string id = PELMORA_TRY(args.text("id"));
    // Stopping cannot fail: an id with no server is simply nothing to do.
    mcp_stop(services.mcp, id);
    return Reply{Json(nullptr)};
}

}  // namespace pelmora
