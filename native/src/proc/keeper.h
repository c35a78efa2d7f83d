// The process keeper: a small helper process, forked from the program while it is still
// small and single-threaded, that starts every child of the program. For each child it forks
// a supervisor (cheap: the keeper is small) that
// - starts the child without copying itself (clone with a shared address space, as vfork);
// - is the subreaper of the child's tree, so no descendant leaves it by leaving the group,
//   the session or its parent;
// - ends the whole tree on request and when its owner's end of the control socket closes —
//   also when the program dies without any clean-up (SIGKILL, a crash), as the kernel closes
//   the program's descriptors then.
// The keeper is a subreaper too and ends whatever is left below it once the program is gone.
#pragma once

namespace pelmora {

// Starts the keeper. Call it first thing in main(), while the program is small and has one
// thread. Later calls do nothing. Without it the keeper is started on the first start of a
// child (fine for tests; a large program would be copied once).
void start_process_keeper();

// The program's end of the keeper's socket, starting the keeper if needed; -1 if it could not
// be started (errno tells why).
int process_keeper_socket();

}  // namespace pelmora
