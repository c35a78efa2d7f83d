// How a command's or a facility's answer travels back to the page: JSON text, raw bytes,
// or a plain error text. Whatever the answer holds, encoding it cannot throw; text that is
// not UTF-8 arrives with U+FFFD in place of each bad sequence.
#pragma once

#include <string>

#include "bridge/bridge.h"

namespace pelmora {

struct WireReply {
    int status = 200;  // 200, or 400 for a failure
    std::string content_type;
    std::string body;
    bool error = false;  // a failure, which the page rejects with the body's text
};

WireReply wire_reply(CommandResult result);
WireReply wire_reply(Result<Json> result);

}  // namespace pelmora
