/*
 * Keeps the clean-up and end hooks in function-local statics and runs them once, in order, on the
 * first exit call.
 */
#include "headless/headless_exit.h"

#include <unistd.h>

#include <atomic>

#include "headless/headless_output.h"
#include "headless/private_display.h"

namespace pelmora {

namespace {

std::function<void()>& cleanup_hook() {
    static std::function<void()> hook;
    return hook;
}

std::function<void(int)>& end_hook() {
    static std::function<void(int)> hook;
    return hook;
}

}  // namespace

void set_headless_cleanup(std::function<void()> cleanup) { cleanup_hook() = std::move(cleanup); }

void set_headless_end(std::function<void(int)> end) { end_hook() = std::move(end); }

void exit_with_cleanup(int code) {
    static std::atomic<bool> ending{false};
    // exchange returns the old value, so only the first caller across all threads sees false and
    // goes on.
    if (ending.exchange(true)) return;
    if (const auto& hook = cleanup_hook()) hook();
    stop_private_display();
    close_std_handles();  // unbuffered: nothing is left to flush
    if (const auto& end = end_hook()) end(code);
    else _exit(code);
}

}  // namespace pelmora
