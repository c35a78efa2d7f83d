// A paths listing's next page walked ahead while the page before it is answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "files/paths_ahead.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;

// A listing of `paths` (sorted) in pages of three, counting the walks asked for each resume path.
struct FakeListing {
    std::vector<std::string> paths;
    std::mutex mutex;
    std::map<std::string, int> walks;

    PathPagesAhead::Walk walk() {
        return [this](const std::string& after) -> Result<PathsPage> {
            std::lock_guard lock(mutex);
            ++walks[after];
            if (after == "boom") return make_error("Impossibile elencare");
            auto from = after.empty() ? paths.begin() : std::upper_bound(paths.begin(), paths.end(), after);
            PathsPage page;
            while (from != paths.end() && page.paths.size() < 3) page.paths.push_back(*from++);
            page.complete = from == paths.end();
            return page;
        };
    }
    int walked(const std::string& after) {
        std::lock_guard lock(mutex);
        return walks[after];
    }
};

// Every page of `listing`, asked for one after the other as the menu asks.
std::vector<std::string> read_all(PathPagesAhead& ahead, const std::string& listing, const PathPagesAhead::Walk& walk) {
    std::vector<std::string> all;
    for (std::string after;;) {
        auto page = ahead.page(listing, after, walk);
        EXPECT_TRUE(page.ok());
        if (!page.ok()) break;
        all.insert(all.end(), page->paths.begin(), page->paths.end());
        if (page->complete) break;
        after = page->paths.back();
    }
    return all;
}

TEST(PathPagesAhead, EachPageIsWalkedOnceAndAnsweredAsAWalkWould) {
    FakeListing folder{{"a", "b", "c", "d/e", "d/f", "g", "h"}};
    PathPagesAhead ahead;
    EXPECT_EQ(read_all(ahead, "L", folder.walk()), folder.paths);
    // The first page walked on the call, the two after it ahead; nothing walked twice nor past the end.
    EXPECT_EQ(folder.walked(""), 1);
    EXPECT_EQ(folder.walked("c"), 1);
    EXPECT_EQ(folder.walked("g"), 1);
    EXPECT_EQ(folder.walks.size(), 3u);
}

TEST(PathPagesAhead, APageWalkedAheadServesOnlyTheCallItWasWalkedFor) {
    FakeListing one{{"a", "b", "c", "d", "e"}};
    FakeListing other{{"a", "b", "c", "x", "y"}};
    PathPagesAhead ahead;
    ASSERT_TRUE(ahead.page("L", "", one.walk()).ok());
    // Another listing going on after the same path walks its own page.
    auto page = ahead.page("M", "c", other.walk());
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->paths, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(other.walked("c"), 1);
    // The same listing going on after another path, too.
    ASSERT_TRUE(ahead.page("L", "", one.walk()).ok());
    page = ahead.page("L", "b", one.walk());
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->paths, (std::vector<std::string>{"c", "d", "e"}));
    EXPECT_EQ(one.walked("b"), 1);
    // A failure walked ahead reaches the call as a walk of its own would.
    FakeListing failing{{"a", "b", "boom", "c"}};
    ASSERT_TRUE(ahead.page("F", "", failing.walk()).ok());
    page = ahead.page("F", "boom", failing.walk());
    EXPECT_FALSE(page.ok());
    EXPECT_EQ(failing.walked("boom"), 1);
}

TEST(PathPagesAhead, APageAskedForPastItsFreshnessIsWalkedAgain) {
    FakeListing folder{{"a", "b", "c", "d"}};
    PathPagesAhead ahead(1ms);
    ASSERT_TRUE(ahead.page("L", "", folder.walk()).ok());
    // The page after "c" is walked ahead before the folder changes.
    for (int i = 0; i < 500 && folder.walked("c") == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(folder.walked("c"), 1);
    {
        std::lock_guard lock(folder.mutex);
        folder.paths.insert(folder.paths.begin() + 3, "c2");
    }
    std::this_thread::sleep_for(20ms);
    auto page = ahead.page("L", "c", folder.walk());
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->paths, (std::vector<std::string>{"c2", "d"}));
    EXPECT_EQ(folder.walked("c"), 2);
}

}  // namespace
}  // namespace pelmora
