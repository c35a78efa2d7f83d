// The last resort of an orderly exit: once armed, the process ends with the armed code after
// a grace period, unless the owner goes away first. The exit joins threads and tears down
// the window; should any of that ever hang, the program still ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace pelmora {

class ExitDeadline {
public:
    explicit ExitDeadline(std::chrono::milliseconds grace) : grace_(grace) {}
    ~ExitDeadline();  // disarms and joins
    ExitDeadline(const ExitDeadline&) = delete;
    ExitDeadline& operator=(const ExitDeadline&) = delete;

    // Arms the deadline with `code` (the first call wins); safe from any thread.
    void arm(int code);

private:
    std::chrono::milliseconds grace_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<int> code_;
    std::jthread timer_;  // last: stopped and joined first
};

}  // namespace pelmora
