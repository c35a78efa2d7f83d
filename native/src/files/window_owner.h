// One windowed program per data folder. The window takes an exclusive lock on
// `window.lock` in the data folder for its whole life and listens on `window.sock` beside
// it; a second windowed start finds the lock taken and asks the running window, through
// that socket, to show itself. Headless runs never take the lock: they work beside the
// window and change shared records only by compare-and-swap (record_swap.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/result.h"
#include "base/unique_fd.h"

namespace pelmora {

class WindowOwner {
public:
    WindowOwner(WindowOwner&&) = default;
    WindowOwner& operator=(WindowOwner&&) = default;
    ~WindowOwner();

    // The data folder's lock and its listening socket; nullopt when another program holds
    // the lock. The socket is private (0600, in the 0700 data folder).
    static Result<std::optional<WindowOwner>> claim(const std::filesystem::path& data_dir);

    // The listening socket (non-blocking): readable when a second start asks.
    int listen_fd() const { return listen_.get(); }

    // Accepts one waiting request and answers it; true when it came from this user and the
    // window should be shown. Never blocks.
    bool answer_request() const;

private:
    WindowOwner(UniqueFd lock, UniqueFd listen, std::filesystem::path socket)
        : lock_(std::move(lock)), listen_(std::move(listen)), socket_(std::move(socket)) {}
    UniqueFd lock_;
    UniqueFd listen_;
    std::filesystem::path socket_;
};

// The second start's side: asks the window that owns `data_dir` to show itself and waits
// at most `bound` for its answer. An error says, in Italian, why it could not.
Result<void> ask_window_to_show(const std::filesystem::path& data_dir,
                                std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace pelmora
