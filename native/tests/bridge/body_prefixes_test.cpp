#include "bridge/body_prefixes.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

TEST(BodyPrefixes, JoinsAKeptStartWithWhatFollows) {
    BodyPrefixes store(4, 1024);
    store.keep("a", R"({"messages":[1,2]})", 16);
    EXPECT_EQ(store.join("a", R"(,3]})").value(), R"({"messages":[1,2,3]})");
    // Kept for the next request too, until it is replaced or evicted.
    EXPECT_EQ(store.join("a", "]}").value(), R"({"messages":[1,2]})");
}

TEST(BodyPrefixes, PutsAKeptRunInsideTheRest) {
    BodyPrefixes store(4, 1024);
    store.keep("run", "2,3,4", 5);
    // Head and first message before the run, the new message and the end after it.
    EXPECT_EQ(store.join("run", R"({"m":[1,,5]})", 8).value(), R"({"m":[1,2,3,4,5]})");
    EXPECT_EQ(store.join("run", "ab", 2).value(), "ab2,3,4");  // at the very end
    EXPECT_FALSE(store.join("run", "ab", 3).has_value());      // past the end: a miss, not a read past it
    EXPECT_FALSE(store.join("other", "ab", 1).has_value());
}

TEST(BodyPrefixes, MissesWhatItDoesNotHold) {
    BodyPrefixes store(4, 1024);
    EXPECT_FALSE(store.join("a", "x").has_value());  // nothing kept yet (a new start)
    store.keep("a", "abcdef", 3);
    EXPECT_FALSE(store.join("b", "x").has_value());  // another stamp
    store.keep("a", "xyz", 2);                       // the same stamp replaced
    EXPECT_EQ(store.join("a", "!").value(), "xy!");
    EXPECT_EQ(store.bytes(), 2u);
}

TEST(BodyPrefixes, EvictsTheLeastRecentlyUsedFirst) {
    BodyPrefixes store(2, 1024);
    store.keep("a", "aaaa", 4);
    store.keep("b", "bbbb", 4);
    ASSERT_TRUE(store.join("a", "").has_value());  // a used last: b goes first
    store.keep("c", "cccc", 4);
    EXPECT_TRUE(store.join("a", "").has_value());
    EXPECT_FALSE(store.join("b", "").has_value());
    EXPECT_TRUE(store.join("c", "").has_value());
    EXPECT_EQ(store.size(), 2u);
}

TEST(BodyPrefixes, StaysWithinItsSizeBound) {
    BodyPrefixes store(8, 10);
    store.keep("a", "aaaaaa", 6);
    store.keep("b", "bbbbbb", 6);  // 12 bytes in all: a goes
    EXPECT_FALSE(store.join("a", "").has_value());
    EXPECT_EQ(store.bytes(), 6u);
    store.keep("c", std::string(11, 'c'), 11);  // alone over the bound: not kept, b stays
    EXPECT_FALSE(store.join("c", "").has_value());
    EXPECT_TRUE(store.join("b", "").has_value());
    store.keep("d", "dd", 3);  // longer than the body: not kept
    EXPECT_FALSE(store.join("d", "").has_value());
    EXPECT_EQ(store.bytes(), 6u);
}

}  // namespace
}  // namespace pelmora
