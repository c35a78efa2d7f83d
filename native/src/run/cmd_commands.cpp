/*
 * Bridge adapters for running and killing shell commands. Each reads its text arguments, and one
 * that fails to read ends the call with its error. The arguments go to cmd_run or cmd_kill, and
 * success replies with JSON null.
 */
#include "run/cmd_commands.h"

#include "run/cmd.h"

namespace pelmora {

CommandResult cmd_run_command(Services& services, const Args& args) {
    std::string id = PELMORA_TRY(args.text("id"));
    std::string root = PELMORA_TRY(args.text("root"));
    std::string command = PELMORA_TRY(args.text("command"));
    PELMORA_TRY_VOID(cmd_run(services.cmd, services.events, id, root, command));
    return Reply{Json(nullptr)};
}

CommandResult cmd_kill_command(Services& services, const Args& args) {
    std::string id = PELMORA_TRY(args.text("id"));
    PELMORA_TRY_VOID(cmd_kill(services.cmd, id));
    return Reply{Json(nullptr)};
}

}  // namespace pelmora
