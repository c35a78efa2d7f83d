// What command bodies receive from the shell: the four managed states, the event sink and
// the desktop facilities. Never part of a payload.
#pragma once

namespace pelmora {

class EventSink;
struct McpState;
struct CmdState;
struct LiveState;
struct HeadlessState;
class Desktop;
class ByteTransfers;

struct Services {
    McpState& mcp;
    CmdState& cmd;
    LiveState& live;
    HeadlessState& headless;
    EventSink& events;
    Desktop& desktop;
    ByteTransfers& transfers;  // the data-folder writes sent in pieces
};

}  // namespace pelmora
