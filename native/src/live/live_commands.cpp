/*
 * Bridge command bodies for the Go Live servers: each reads its arguments, calls the matching live
 * function on the shared live state, and turns the outcome into a JSON reply, returning any
 * argument or server error instead.
 */
#include "live/live_commands.h"

namespace pelmora {

CommandResult live_start_command(Services& services, const Args& args) {
    std::string root = PELMORA_TRY(args.text("root"));
    // A root that already has a server gets that server's port back.
    std::uint16_t port = PELMORA_TRY(live_start(services.live, root));
    return Reply{Json(port)};
}

CommandResult live_stop_command(Services& services, const Args& args) {
    std::string root = PELMORA_TRY(args.text("root"));
    PELMORA_TRY_VOID(live_stop(services.live, root));
    return Reply{Json(nullptr)};
}

CommandResult live_list_command(Services& services, const Args&) {
    auto list = PELMORA_TRY(live_list(services.live));
    return Reply{live_list_json(list)};
}

Json live_list_json(const std::vector<LiveServerInfo>& list) {
    Json array = Json::array();
    for (const LiveServerInfo& info : list) {
        Json entry = Json::object();
        entry["root"] = info.root;
        entry["port"] = info.port;
        array.push_back(std::move(entry));
    }
    return array;
}

}  // namespace pelmora
