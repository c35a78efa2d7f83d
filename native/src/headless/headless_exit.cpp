#include "headless/headless_exit.h"

#include <unistd.h>

#include "headless/headless_output.h"
#include "headless/private_display.h"

namespace pelmora {

namespace {

std::function<void()>& cleanup_hook() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

void set_headless_cleanup(std::function<void()> cleanup) { cleanup_hook() = std::move(cleanup); }

void exit_with_cleanup(int code) {
    if (const auto& hook = cleanup_hook()) hook();
    stop_private_display();
    close_std_handles();  // unbuffered: nothing is left to flush
    _exit(code);
}

}  // namespace pelmora
