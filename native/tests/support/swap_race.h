// A folder that keeps trading places with a link leading out of its work folder, for the
// tests that race a command against it. The link only ever points into the test's own
// temporary tree, so a command that does follow it touches nothing else.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "support/temp_tree.h"

namespace pelmora::testing {

// `folder` (a real folder) and "<folder>.swap" (a link to `outside`) swap their names
// with renameat2(RENAME_EXCHANGE) in a loop on their own thread, so the name `folder` is
// always taken, by the folder or by the link. A link removed by the command under test
// is planted again.
class FolderSwapper {
public:
    FolderSwapper(fs::path folder, fs::path outside)
        : folder_(std::move(folder)), spare_(folder_.string() + ".swap"), outside_(std::move(outside)) {
        fs::create_symlink(outside_, spare_);
        thread_ = std::thread([this] { run(); });
    }
    ~FolderSwapper() {
        stop_ = true;
        thread_.join();
    }
    FolderSwapper(const FolderSwapper&) = delete;
    FolderSwapper& operator=(const FolderSwapper&) = delete;

    std::uint64_t swaps() const { return swaps_; }

private:
    void run() {
        while (!stop_) {
            if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, spare_.c_str(), RENAME_EXCHANGE) == 0) {
                ++swaps_;
                continue;
            }
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(folder_, ec))) fs::create_symlink(outside_, folder_, ec);
            else if (!fs::exists(fs::symlink_status(spare_, ec))) fs::create_symlink(outside_, spare_, ec);
            std::this_thread::yield();
        }
    }

    fs::path folder_, spare_, outside_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> swaps_{0};
    std::thread thread_;
};

// Every file below `folder` (links not followed) with its content, to tell whether a
// folder outside the work folder was touched.
inline std::map<std::string, std::string> files_below(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file() && !it->is_symlink()) {
            out[fs::relative(it->path(), folder).string()] = read_all(it->path());
        }
    }
    return out;
}

// How many entries differ between two states of a folder (changed, added or removed).
inline int changes(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
    int n = 0;
    for (const auto& [name, content] : before) {
        auto it = after.find(name);
        if (it == after.end() || it->second != content) ++n;
    }
    for (const auto& [name, content] : after) n += before.contains(name) ? 0 : 1;
    return n;
}

}  // namespace pelmora::testing
