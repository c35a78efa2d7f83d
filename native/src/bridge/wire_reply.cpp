#include "bridge/wire_reply.h"

#include "base/json_text.h"
#include "base/utf8.h"

namespace pelmora {

WireReply wire_reply(CommandResult result) {
    if (!result.ok()) return {400, "text/plain; charset=utf-8", utf8_lossy(result.message()), true};
    if (auto* bytes = std::get_if<Bytes>(&*result))
        return {200, "application/octet-stream", std::move(bytes->data), false};
    return {200, "application/json", json_dump(std::get<Json>(*result)), false};
}

WireReply wire_reply(Result<Json> result) {
    if (!result.ok()) return wire_reply(CommandResult(result.take_error()));
    return wire_reply(CommandResult(Reply{std::move(*result)}));
}

}  // namespace pelmora
