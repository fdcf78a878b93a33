/*
 * Exercises the striped map from addresses to shared values, first on one thread and then on
 * several at once. Each test builds its own map and uses the addresses of local ints or vector
 * elements as keys; what those ints hold plays no part. Values go in through put and come out
 * through take, takeIf or takeAll, and the tests then check both what was handed back and what the
 * map still holds. Removal hands the value to the caller, so the tests also cover when a removed
 * value is destroyed.
 */
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/concurrency/StripedAddressMap.h"
#include "tests/support/RunConcurrently.h"

namespace vln {
namespace agent {
namespace {

using Map = StripedAddressMap<const void*, std::shared_ptr<std::string>>;

std::shared_ptr<std::string> text(const char* value) { return std::make_shared<std::string>(value); }

TEST(StripedAddressMapTest, PutFindTakeKeepOneValuePerKey) {
    Map map;
    int a = 0;
    int b = 0;
    EXPECT_EQ(nullptr, map.put(&a, text("first")));
    // A put on a key already present hands back the value it displaced, so null here would mean
    // the first value was lost.
    const auto previous = map.put(&a, text("second"));
    ASSERT_NE(nullptr, previous);
    EXPECT_EQ("first", *previous);
    EXPECT_EQ("second", *map.find(&a));
    EXPECT_TRUE(map.contains(&a));
    EXPECT_FALSE(map.contains(&b));
    EXPECT_EQ(nullptr, map.find(&b));

    EXPECT_EQ("second", *map.take(&a));
    EXPECT_FALSE(map.contains(&a));
    EXPECT_EQ(nullptr, map.take(&a));
    // The take above left no trace of the key, so this put displaces nothing and returns null
    // again.
    EXPECT_EQ(nullptr, map.put(&a, text("again")));
    EXPECT_EQ("again", *map.find(&a));
}

TEST(StripedAddressMapTest, TakeIfLeavesAValueThePredicateRefuses) {
    Map map;
    int key = 0;
    map.put(&key, text("kept"));
    EXPECT_EQ(nullptr, map.takeIf(&key, [](const auto& value) { return *value != "kept"; }));
    EXPECT_TRUE(map.contains(&key));
    EXPECT_EQ("kept", *map.takeIf(&key, [](const auto& value) { return *value == "kept"; }));
    EXPECT_FALSE(map.contains(&key));
}

TEST(StripedAddressMapTest, TakeAllTakesOnlyWhatThePredicateAccepts) {
    Map map;
    // Sized once and never grown: a reallocation would move the elements and change the addresses
    // used as keys.
    std::vector<int> keys(300);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        map.put(&keys[i], text(i % 3 == 0 ? "drop" : "keep"));
    }
    // Indices 0, 3, ..., 297 hold "drop", which makes 100 of the 300; the other 200 are left for
    // the unconditional takeAll below.
    const auto dropped = map.takeAll([](const auto& value) { return *value == "drop"; });
    EXPECT_EQ(100u, dropped.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(i % 3 != 0, map.contains(&keys[i])) << i;
    }
    EXPECT_EQ(200u, map.takeAll().size());
    EXPECT_TRUE(map.takeAll().empty());
}

// Taking everything empties every stripe's table: each value comes out once, whatever its
// stripe, and the emptied map serves again.
TEST(StripedAddressMapTest, TakeAllTakesEachValueOnceAndLeavesAMapThatServesAgain) {
    for (const std::size_t count : {std::size_t{1}, std::size_t{17}, std::size_t{5000}}) {
        SCOPED_TRACE(count);
        Map map;
        std::vector<int> keys(count);
        for (std::size_t i = 0; i < count; ++i) {
            // Each value spells its own index, so a value taken twice fails the insert below and a
            // lost one leaves the set smaller than count.
            map.put(&keys[i], text(std::to_string(i).c_str()));
        }
        std::set<std::string> taken;
        for (const auto& value : map.takeAll()) {
            ASSERT_NE(nullptr, value);
            EXPECT_TRUE(taken.insert(*value).second) << *value;
        }
        EXPECT_EQ(count, taken.size());
        EXPECT_FALSE(map.contains(&keys.front()));
        EXPECT_FALSE(map.contains(&keys.back()));
        map.put(&keys.back(), text("again"));
        EXPECT_EQ("again", *map.find(&keys.back()));
        EXPECT_EQ(1u, map.takeAll().size());
    }
}

// Several maps gathered into one vector: each adds its values after those already there, and
// the values the vector held stay whole.
TEST(StripedAddressMapTest, TakeAllIntoAVectorKeepsWhatItHeldAndAddsEveryValue) {
    Map first;
    Map second;
    std::vector<int> keys(300);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        (i < 100 ? first : second).put(&keys[i], text(std::to_string(i).c_str()));
    }
    EXPECT_EQ(100u, first.size());
    EXPECT_EQ(200u, second.size());
    // The vector's element type is erased, so each cast below must name the type stored there: an
    // int at the front, strings from index 1 on.
    std::vector<std::shared_ptr<const void>> gathered{std::make_shared<int>(7)};
    first.takeAll(gathered);
    second.takeAll(gathered);
    // One value held beforehand, 100 from the first map and 200 from the second.
    ASSERT_EQ(301u, gathered.size());
    EXPECT_EQ(7, *std::static_pointer_cast<const int>(gathered.front()));
    std::set<std::string> taken;
    for (std::size_t i = 1; i < gathered.size(); ++i) {
        ASSERT_NE(nullptr, gathered[i]);
        EXPECT_TRUE(taken.insert(*std::static_pointer_cast<const std::string>(gathered[i])).second);
    }
    EXPECT_EQ(300u, taken.size());
    EXPECT_EQ(0u, first.size() + second.size());
}

// A value whose last reference goes with its removal is destroyed outside the stripe's lock:
// its destructor may use the map again (the spin lock is not re-entrant, so this would hang).
TEST(StripedAddressMapTest, RemovedValueIsDestroyedAfterTheStripeIsUnlocked) {
    struct Reentrant {
        StripedAddressMap<const void*, std::shared_ptr<Reentrant>>* map;
        const void* key;
        ~Reentrant() { map->contains(key); }
    };
    StripedAddressMap<const void*, std::shared_ptr<Reentrant>> map;
    int key = 0;
    map.put(&key, std::make_shared<Reentrant>(Reentrant{&map, &key}));
    // The displaced value comes back as a temporary holding its last reference, so its destructor
    // calls contains at the end of this statement, once put has returned.
    map.put(&key, std::make_shared<Reentrant>(Reentrant{&map, &key}));
    map.take(&key);
    map.put(&key, std::make_shared<Reentrant>(Reentrant{&map, &key}));
    // This also empties the map before it goes out of scope; a value still inside would call
    // contains on a map being destroyed.
    EXPECT_EQ(1u, map.takeAll().size());
}

TEST(StripedAddressMapTest, ThreadsPuttingAndTakingTheirOwnKeysLoseNothing) {
    Map map;
    constexpr int kThreads = 8;
    constexpr int kKeys = 2000;
    // All keys exist before the threads start, and each thread uses only its own inner vector, so
    // no two threads share a key.
    std::vector<std::vector<int>> keys(kThreads, std::vector<int>(kKeys));
    test::runConcurrently(kThreads, [&](int thread) {
        for (int& key : keys[thread]) {
            map.put(&key, text("v"));
        }
        for (int i = 0; i < kKeys; i += 2) {
            map.take(&keys[thread][i]);
        }
    });
    // Each thread takes its even indices, 1000 of 2000, so 8 threads leave 8000 values.
    EXPECT_EQ(static_cast<std::size_t>(kThreads * kKeys / 2), map.takeAll().size());
}

}  // namespace
}  // namespace agent
}  // namespace vln
