#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/StoredGuids.h"
#include "tests/support/RunConcurrently.h"

namespace vln {
namespace sdk {
namespace {

TEST(StoredGuidsTest, EveryGuidAddedBeforeTheRemovalIsRemovedAndNoneAfter) {
    StoredGuids never;
    int removedOfNever = 0;
    never.removeAll([&removedOfNever](const std::string&) { ++removedOfNever; });
    EXPECT_EQ(removedOfNever, 0);
    EXPECT_FALSE(never.add("late"));

    StoredGuids stored;
    EXPECT_TRUE(stored.add("a"));
    EXPECT_TRUE(stored.add("b"));
    std::vector<std::string> removed;
    stored.removeAll([&removed](const std::string& guid) { removed.push_back(guid); });
    EXPECT_EQ(removed, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(stored.add("c"));
}

// The first adds race each other to make the store and the removal to find it: whatever the
// order, a GUID an add kept is removed, and one it refused is not.
TEST(StoredGuidsTest, AddsRacingTheRemovalLeaveNoKeptGuidBehind) {
    constexpr int kRounds = 200;
    constexpr int kAdders = 3;
    for (int round = 0; round < kRounds; ++round) {
        StoredGuids guids;
        std::mutex mutex;
        std::set<std::string> kept;
        std::set<std::string> removed;
        test::runConcurrently(kAdders + 1, [&](int thread) {
            if (thread == kAdders) {
                guids.removeAll([&](const std::string& guid) {
                    const std::lock_guard<std::mutex> lock(mutex);
                    removed.insert(guid);
                });
                return;
            }
            const std::string guid = std::to_string(thread);
            if (guids.add(guid)) {
                const std::lock_guard<std::mutex> lock(mutex);
                kept.insert(guid);
            }
        });
        ASSERT_EQ(kept, removed) << "round " << round;
    }
}

}  // namespace
}  // namespace sdk
}  // namespace vln
