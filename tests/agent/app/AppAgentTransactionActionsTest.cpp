// The application agent's timed actions over its transactions, run as the host runs them.
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "agent/app/AppAgent.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/core/AgentLock.h"
#include "agent/core/AppAgentState.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"
#include "tests/agent/http/AppAgentOverLoopback.h"

namespace vln {
namespace test {
namespace {

using namespace std::chrono_literals;

// Drives the agent's timed work with a hand-moved clock: the purge of requests that were never
// stopped, and the update of thresholds from reported averages. startRequest() starts a checkout
// request in whatever state the agent has at that moment, so calls before and after reregister()
// land in different states. The returned shared pointers keep both contexts alive, so their
// addresses stay distinct when compared with the delegate's list of drops.
class AppAgentTransactionActionsTest : public AppAgentOverLoopback {
protected:
    AppAgentTransactionActionsTest() { startAgent(); }

    std::shared_ptr<agent::BusinessTransactionContext> startRequest() {
        const std::shared_ptr<agent::AppAgentState> state = agent->appAgentState();
        return state->businessTransactionRegistry->startBusinessTransaction(
            {"checkout", "WEB"}, std::make_unique<agent::CorrelationHeader>("", 5, *log), state, "Unknown");
    }
};

TEST_F(AppAgentTransactionActionsTest, ThePurgePassDropsTheOldRequestsOfEveryStateThroughTheHost) {
    const auto beforeReregistration = startRequest();
    parts.time.clock().advance(100000ms);
    agent->reregister();
    const auto current = startRequest();
    // At the first purge the older request is 100000 + 200001 = 300001 ms old and the newer one
    // 200001 ms, so one is due and the other is not.
    parts.time.clock().advance(200001ms);
    agent->btPurgeChecker();
    EXPECT_EQ(std::vector<void*>{beforeReregistration.get()}, parts.delegate.droppedContexts)
        << "a replaced state's abandoned requests are purged too";

    // Now the newer request is 300001 ms old as well. The list accumulates, so the older one
    // appearing once shows it is not dropped twice.
    parts.time.clock().advance(100000ms);
    agent->btPurgeChecker();
    EXPECT_EQ((std::vector<void*>{beforeReregistration.get(), current.get()}), parts.delegate.droppedContexts);
}

TEST_F(AppAgentTransactionActionsTest, TheMinutesStatisticsUpdateEveryTransactionsThresholds) {
    const auto transaction =
        agent->appAgentState()->businessTransactionRegistry->getOrCreateBusinessTransaction({"checkout", "WEB"}, true);
    transaction->reportAverageAggregatorMetrics(100);
    transaction->reportAverageAggregatorMetrics(300);
    {
        agent::ExclusiveAgentLock held(delegate.lock);
        agent->aggregateRuntimeStatistics(held);
    }
    EXPECT_EQ(400, transaction->slowThreshold());
    EXPECT_TRUE(log->contains("Aggregating runtime statistics for business transactions"));
}

}  // namespace
}  // namespace test
}  // namespace vln
