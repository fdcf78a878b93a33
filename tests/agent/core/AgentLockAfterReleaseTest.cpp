// Work a holder of the agent lock leaves for after its release runs once the lock is free, so
// that a writer (or, after an exclusive hold, a reader) could take it; without a hold it runs
// at once.

#include <gtest/gtest.h>

#include <vector>

#include "agent/core/AgentLock.h"

namespace vln {
namespace agent {
namespace {

TEST(AgentLockAfterReleaseTest, LeftWorkRunsInOrderOnceTheSharedHoldEndsAndAtOnceWithoutOne) {
    AgentLock lock;
    std::vector<int> ran;
    {
        SharedAgentLock held(lock);
        runAfterSharedAgentLock([&] {
            // Would never return while this thread still held the lock shared.
            ExclusiveAgentLock writer(lock);
            ran.push_back(1);
            // Left while no shared hold is on: at once.
            runAfterSharedAgentLock([&] { ran.push_back(2); });
        });
        runAfterSharedAgentLock([&] { ran.push_back(3); });
        EXPECT_TRUE(ran.empty());
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

    runAfterSharedAgentLock([&] { ran.push_back(4); });
    EXPECT_EQ(ran.back(), 4);
}

// What a controller answer replaced is freed after the exclusive hold, while application
// threads run again.
TEST(AgentLockAfterReleaseTest, LeftWorkRunsInOrderOnceTheExclusiveHoldEndsAndAtOnceWithoutOne) {
    AgentLock lock;
    std::vector<int> ran;
    {
        ExclusiveAgentLock held(lock);
        runAfterExclusiveAgentLock([&] {
            // Would never return while this thread still held the lock exclusively.
            SharedAgentLock reader(lock);
            ran.push_back(1);
            // Left while no exclusive hold is on: at once.
            runAfterExclusiveAgentLock([&] { ran.push_back(2); });
        });
        runAfterExclusiveAgentLock([&] { ran.push_back(3); });
        EXPECT_TRUE(ran.empty());
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

    runAfterExclusiveAgentLock([&] { ran.push_back(4); });
    EXPECT_EQ(ran.back(), 4);
}

}  // namespace
}  // namespace agent
}  // namespace vln
