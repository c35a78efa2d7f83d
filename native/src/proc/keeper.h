// The process keeper: a small helper process, forked from the program while it is still
// small and single-threaded, that starts every child of the program. For each child it makes
// a supervisor (a process of its own that shares the keeper's memory, so making it copies
// nothing) that
// - starts the child without copying itself (clone with a shared address space, as vfork);
// - is the subreaper of the child's tree, so no descendant leaves it by leaving the group,
//   the session or its parent;
// - ends the whole tree on request and when its owner's end of the control socket closes —
//   also when the program dies without any clean-up (SIGKILL, a crash), as the kernel closes
//   the program's descriptors then.
// The keeper is a subreaper too and ends whatever is left below it once the program is gone.
#pragma once

#include <span>

#include "base/result.h"
#include "base/unique_fd.h"

namespace pelmora {

// Starts the keeper. Call it first thing in main(), while the program is small and has one
// thread. Later calls do nothing. Without it the keeper is started on the first start of a
// child (fine for tests; a large program would be copied once).
//
// The keeper forks a spare of itself at once. When the keeper is gone (the out-of-memory
// killer or a stray kill can take it alone) the spare takes its place and forks the next
// spare, so the program itself never forks again. With both gone, no child can be started:
// every start then fails with kNoKeeperText.
void start_process_keeper();

inline constexpr const char* kNoKeeperText =
    "il gestore dei processi di Pelmora è stato terminato (forse dal sistema, per mancanza di memoria) e "
    "non si possono più avviare comandi né server MCP. Riavvia Pelmora.";

// Hands a start request (the control socket, the plan and the child's streams) to the
// keeper, starting it if needed and replacing it once when it is gone.
Result<void> send_to_keeper(std::span<const int> fds);

// The control socket of a supervisor the keeper made ahead of need (none on the first call,
// or while the keeper is gone). Its start request goes straight to it with
// `hand_to_supervisor` (the plan and the child's streams, no control socket), and it answers as
// one started through `send_to_keeper`.
UniqueFd take_ready_supervisor();
// Asks the keeper for the next supervisor ahead of need, unless one is ready. Called when no
// child is starting (a child's owner lets it go, a start failed), so that making it never
// competes with a child that starts meanwhile. The keeper makes the first one when it starts.
void prepare_ready_supervisor();
bool hand_to_supervisor(int control, std::span<const int> fds);

// When the keeper in use is gone, puts the spare in its place; true when it did (a request
// sent just before may have been lost with the old keeper and can be sent again).
bool replace_keeper_if_gone();

}  // namespace pelmora
