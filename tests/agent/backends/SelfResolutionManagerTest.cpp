/*
 * Follows backend ids through their life in the manager: queued, carried by registration requests,
 * then confirmed by the controller or given up. Tests drive it with addIncomingBackendId, request
 * and setBackendResolvedByController, and read the two state queries and the captured log. The
 * order of calls matters, because a confirmation takes effect only for an id that a request has
 * already carried.
 */
#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "agent/backends/SelfResolutionManager.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace agent {
namespace {

// GoogleTest builds a new fixture for each test, so queue, attempt counts and log start empty.
class SelfResolutionManagerTest : public ::testing::Test {
protected:
    // The ids one registration request carries, sorted.
    std::vector<std::int64_t> request() {
        google::protobuf::RepeatedField<std::int64_t> ids;
        // This is no mere look at the queue: the call marks the ids as sent and uses up one
        // attempt for each.
        manager_.updateSelfResolvedBackends(ids);
        std::vector<std::int64_t> sorted(ids.begin(), ids.end());
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

    // log_ must be declared before manager_, since members are initialised in that order and the
    // manager's constructor is given the logger.
    test::CapturingLogger log_;
    SelfResolutionManager manager_{log_};
};

TEST_F(SelfResolutionManagerTest, AnIdIsQueuedOnceAndCarriedByEveryRequestUntilConfirmed) {
    for (int i = 0; i < 100; ++i) {
        manager_.addIncomingBackendId(41);
    }
    // Id 0 is ignored, which shows when the request below carries 41 alone.
    manager_.addIncomingBackendId(0);
    EXPECT_TRUE(manager_.hasQueuedBackendIds());
    EXPECT_FALSE(manager_.hasSentBackendIds());
    EXPECT_EQ(1u, log_.count("adding backend id 41 to self-resolution queue"));

    EXPECT_EQ(std::vector<std::int64_t>{41}, request());
    EXPECT_TRUE(manager_.hasSentBackendIds()) << "the configuration poll asks for the whole map";
    manager_.addIncomingBackendId(41);
    EXPECT_EQ(std::vector<std::int64_t>{41}, request()) << "carried again, not queued twice";
    EXPECT_EQ(2u, log_.count("Self-resolved backend 41 will be sent to controller"));

    manager_.setBackendResolvedByController(41);
    EXPECT_TRUE(log_.contains("Backend 41 marked as resolved by controller"));
    EXPECT_FALSE(manager_.hasQueuedBackendIds());
    EXPECT_FALSE(manager_.hasSentBackendIds());
    EXPECT_TRUE(request().empty());

    manager_.addIncomingBackendId(41);
    EXPECT_EQ(std::vector<std::int64_t>{41}, request()) << "a confirmed id arriving again is queued anew";
}

TEST_F(SelfResolutionManagerTest, AConfirmationBeforeAnyRequestLeavesTheIdQueued) {
    manager_.addIncomingBackendId(7);
    manager_.setBackendResolvedByController(7);
    // Confirming 0 adds no second message, so the count stays at one.
    manager_.setBackendResolvedByController(0);
    EXPECT_EQ(1u, log_.count("marked as resolved by controller, but was never sent for resolution"));
    EXPECT_TRUE(manager_.hasQueuedBackendIds());
    EXPECT_EQ(std::vector<std::int64_t>{7}, request());
}

TEST_F(SelfResolutionManagerTest, AnIdNobodyConfirmsIsGivenUpAfterItsAttemptsAndNotQueuedAgain) {
    manager_.addIncomingBackendId(666);
    for (std::uint32_t attempt = 0; attempt < SelfResolutionManager::kMaxAttempts; ++attempt) {
        ASSERT_EQ(std::vector<std::int64_t>{666}, request());
    }
    EXPECT_TRUE(manager_.hasSentBackendIds());
    // Giving up happens inside this extra request, not at the last attempt: the id still counted
    // as sent just before it.
    EXPECT_TRUE(request().empty()) << "the request after the last attempt carries it no more";
    EXPECT_TRUE(log_.contains("Self-resolved backend 666 was sent 100 times without confirmation; giving up on it"));
    EXPECT_FALSE(manager_.hasQueuedBackendIds()) << "no registration request is needed for it";
    EXPECT_FALSE(manager_.hasSentBackendIds()) << "the configuration poll stops asking for the whole map";

    // A given-up id stays barred, whereas a confirmed one may be queued anew.
    manager_.addIncomingBackendId(666);
    EXPECT_FALSE(manager_.hasQueuedBackendIds());
}

TEST_F(SelfResolutionManagerTest, TheQueueIsBounded) {
    // Offers 105 ids for 100 places; 101 is the first turned away.
    for (std::int64_t id = 1; id <= static_cast<std::int64_t>(SelfResolutionManager::kMaxQueuedBackendIds) + 5; ++id) {
        manager_.addIncomingBackendId(id);
    }
    EXPECT_EQ(SelfResolutionManager::kMaxQueuedBackendIds, request().size());
    EXPECT_TRUE(log_.contains("Self-resolution queue holds 100 backend ids; backend id 101 is not queued"));

    // The request above has carried id 1, so this confirmation removes it and frees a place. The
    // next request then holds 2 to 101.
    manager_.setBackendResolvedByController(1);
    manager_.addIncomingBackendId(101);
    const std::vector<std::int64_t> carried = request();
    EXPECT_EQ(SelfResolutionManager::kMaxQueuedBackendIds, carried.size());
    EXPECT_TRUE(std::binary_search(carried.begin(), carried.end(), 101)) << "a confirmation makes room";
}

}  // namespace
}  // namespace agent
}  // namespace vln
