// The GTK main thread is the only one that touches WebKit and the desktop. Workers hand
// work to it with post_to_main.
#pragma once

#include <functional>

namespace pelmora {

// Runs `task` on the main thread's loop as soon as it is free. Safe from any thread.
void post_to_main(std::function<void()> task);

// Runs `task` on the main thread and waits for it (runs it inline on the main thread).
void run_on_main_and_wait(std::function<void()> task);

}  // namespace pelmora
