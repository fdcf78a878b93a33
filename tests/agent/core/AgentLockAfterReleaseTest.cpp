// Work a holder of the agent lock leaves for after its release runs once the lock is free, so
// that a writer (or, after an exclusive hold, a reader) could take it; without a hold it runs
// at once.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "agent/core/AgentLock.h"
#include "tests/support/AtThreadEnd.h"

namespace vln {
namespace agent {
namespace {

// Work left under a hold of kind Held, which takes the lock's other kind of hold (Other), could
// not return while this thread still held the first.
template <typename Held, typename Other>
void expectLeftWorkRunsInOrderOnceTheHoldEnds(void (*leave)(std::function<void()>)) {
    AgentLock lock;
    std::vector<int> ran;
    {
        Held held(lock);
        leave([&] {
            Other other(lock);
            ran.push_back(1);
            // Left while no hold of that kind is on: at once.
            leave([&] { ran.push_back(2); });
        });
        leave([&] { ran.push_back(3); });
        EXPECT_TRUE(ran.empty());
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

    leave([&] { ran.push_back(4); });
    EXPECT_EQ(ran.back(), 4);
}

TEST(AgentLockAfterReleaseTest, LeftWorkRunsInOrderOnceTheSharedHoldEndsAndAtOnceWithoutOne) {
    expectLeftWorkRunsInOrderOnceTheHoldEnds<SharedAgentLock, ExclusiveAgentLock>(runAfterSharedAgentLock);
}

// What a controller answer replaced is freed after the exclusive hold, while application
// threads run again.
TEST(AgentLockAfterReleaseTest, LeftWorkRunsInOrderOnceTheExclusiveHoldEndsAndAtOnceWithoutOne) {
    expectLeftWorkRunsInOrderOnceTheHoldEnds<ExclusiveAgentLock, SharedAgentLock>(runAfterExclusiveAgentLock);
}

// Holds taken by a thread-local destructor that runs after every other thread-local of the thread
// is gone leave work and run it like any other: the thread's earlier holds had left work too.
TEST(AgentLockAfterReleaseTest, HoldsTakenAtTheThreadsEndRunTheWorkTheyLeave) {
    std::vector<int> ran;
    const auto holdsLeavingWork = [&ran](int first) {
        AgentLock lock;
        {
            const SharedAgentLock shared(lock);
            runAfterSharedAgentLock([&ran, first] { ran.push_back(first); });
        }
        {
            const ExclusiveAgentLock exclusive(lock);
            runAfterExclusiveAgentLock([&ran, first] { ran.push_back(first + 1); });
        }
    };
    test::runLateAtThreadEnd([&] { holdsLeavingWork(1); }, [&] { holdsLeavingWork(3); });
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace agent
}  // namespace vln
