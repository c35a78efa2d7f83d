// The GTK main thread is the only one that touches WebKit and the desktop. Workers hand
// work to it with post_to_main.
#pragma once

#include <functional>

namespace pelmora {

// Runs `task` on the main thread's loop as soon as it is free. Safe from any thread.
void post_to_main(std::function<void()> task);

// Runs `task` on the main thread and waits for it (runs it inline on the main thread). Once
// the main loop has ended (`end_main_thread`) it returns without running `task`.
void run_on_main_and_wait(std::function<void()> task);

// Called on the main thread when its loop has ended for good: every wait in
// `run_on_main_and_wait` returns, and tasks still queued or posted later never run, so the
// threads that posted them can be joined.
void end_main_thread();

}  // namespace pelmora
