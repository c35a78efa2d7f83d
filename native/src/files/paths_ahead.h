// The next page of a paths listing (list_file_paths) walked ahead: as soon as one page is
// answered, the page after it is walked on a thread of its own, so that the walk overlaps the
// answered page's way to the page and its indexing there instead of following them. A page
// walked ahead is handed out only to the call it was walked for (the same listing, going on
// after the same path) and only while fresh; any other call walks as before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/thread_group.h"
#include "files/files.h"

namespace pelmora {

class PathPagesAhead {
public:
    // Walks one page of a listing, from the first path after the one given.
    using Walk = std::function<Result<PathsPage>(const std::string& after)>;

    // How long a page walked ahead stands for the folder: one asked for later is walked again.
    static constexpr std::chrono::milliseconds kFresh{2000};

    explicit PathPagesAhead(std::chrono::milliseconds fresh = kFresh) : fresh_(fresh) {}
    PathPagesAhead(const PathPagesAhead&) = delete;
    PathPagesAhead& operator=(const PathPagesAhead&) = delete;

    // The page of the listing `listing` (what names it: root, folder, depth) after `after`:
    // the one walked ahead for it, or else `walk(after)`; then, if the listing goes on, the
    // page after it is walked ahead. At most one page is held ahead, for the latest call.
    Result<PathsPage> page(const std::string& listing, const std::string& after, const Walk& walk);

private:
    // A page being walked ahead: filled once by its thread, unless the call that wants it comes
    // before that thread has begun (a busy machine may not run it at once) and walks it itself.
    struct Slot {
        std::mutex mutex;
        std::condition_variable filled;
        bool begun = false;
        bool claimed = false;
        std::optional<Result<PathsPage>> page;
    };
    struct Ahead {
        std::string listing;
        std::string after;
        std::chrono::steady_clock::time_point started;
        std::shared_ptr<Slot> slot;
    };

    std::optional<Result<PathsPage>> take(const std::shared_ptr<Slot>& slot,
                                          std::chrono::steady_clock::time_point started) const;
    void walk_ahead(const std::string& listing, const std::string& after, const Walk& walk);

    const std::chrono::milliseconds fresh_;
    std::mutex mutex_;
    std::optional<Ahead> ahead_;
    // Declared last: destroyed first, joining the walks that fill slots still held above.
    ThreadGroup walks_;
};

}  // namespace pelmora
