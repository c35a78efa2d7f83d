// One windowed program per data folder. The window takes an exclusive lock on
// `window.lock` in the data folder for its whole life and listens on `window.sock` beside
// it; a second windowed start finds the lock taken and asks the running window, through
// that socket, to show itself. Headless runs never take the lock: they work beside the
// window and change shared records only by compare-and-swap (record_swap.h).
//
// A data folder this user cannot write still opens, read-only: the lock is then taken on the
// lock file an earlier start left there or, without one, on the folder itself, and there is
// no socket. A path of any length works: the socket is reached through the folder's
// descriptor when its own path is too long for a socket address.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace pelmora {

class WindowOwner {
public:
    WindowOwner(WindowOwner&&) = default;
    WindowOwner& operator=(WindowOwner&&) = default;
    ~WindowOwner();

    // The data folder's lock and its listening socket; nullopt when another program holds
    // the lock. The socket is private (0600, in the 0700 data folder). When the socket
    // cannot be made the lock alone is kept: `channel_error` says why.
    static Result<std::optional<WindowOwner>> claim(const std::filesystem::path& data_dir);

    // The listening socket (non-blocking): readable when a second start asks; -1 without one.
    int listen_fd() const { return listen_.get(); }

    // True when this user cannot write the data folder: it opens read-only.
    bool read_only() const { return read_only_; }

    // Why there is no listening socket; empty when there is one.
    const std::string& channel_error() const { return channel_error_; }

    // Accepts one waiting request and answers it; true when it came from this user and the
    // window should be shown. Never blocks.
    bool answer_request() const;

private:
    WindowOwner(UniqueFd dir, UniqueFd lock) : dir_(std::move(dir)), lock_(std::move(lock)) {}
    UniqueFd dir_;
    UniqueFd lock_;
    UniqueFd listen_;
    bool read_only_ = false;
    std::string channel_error_;
};

// The second start's side: asks the window that owns `data_dir` to show itself and waits
// at most `bound` for its answer. An error says, in Italian, why it could not.
Result<void> ask_window_to_show(const std::filesystem::path& data_dir,
                                std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace pelmora
