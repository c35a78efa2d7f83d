#include "base/exit_deadline.h"

#include <unistd.h>

#include <system_error>

namespace pelmora {

ExitDeadline::~ExitDeadline() {
    timer_.request_stop();
    if (timer_.joinable()) timer_.join();
}

void ExitDeadline::arm(int code) {
    std::lock_guard lock(mutex_);
    if (code_) return;
    code_ = code;
    try {
        timer_ = std::jthread([this, code](std::stop_token stop) {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, stop, grace_, [] { return false; });
            // No flush: a hung exit may hold the stdio locks.
            if (!stop.stop_requested()) ::_exit(code);
        });
    } catch (const std::system_error&) {
        // No thread: the exit goes on without its last resort.
    }
}

}  // namespace pelmora
