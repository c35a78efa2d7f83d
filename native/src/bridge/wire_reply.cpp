#include "bridge/wire_reply.h"

#include "base/json_text.h"
#include "base/utf8.h"

namespace pelmora {

WireReply wire_reply(CommandResult result) {
    if (!result.ok()) return {400, "text/plain; charset=utf-8", utf8_lossy(result.message()), true};
    if (auto* bytes = std::get_if<Bytes>(&*result))
        return {200, "application/octet-stream", std::move(bytes->data), false};
    if (auto* text = std::get_if<JsonText>(&*result)) return {200, "application/json", std::move(text->text), false};
    const Json& json = std::get<Json>(*result);
    // A bare text (a file that fs_read read) goes through the string writer, which copies
    // runs that need no escape whole; the general dump looks at each character.
    if (const auto* text = json.get_ptr<const std::string*>(); text && is_valid_utf8(*text)) {
        std::string body;
        append_json_string(body, *text);
        return {200, "application/json", std::move(body), false};
    }
    return {200, "application/json", json_dump(json), false};
}

WireReply wire_reply(Result<Json> result) {
    if (!result.ok()) return wire_reply(CommandResult(result.take_error()));
    return wire_reply(CommandResult(Reply{std::move(*result)}));
}

}  // namespace pelmora
