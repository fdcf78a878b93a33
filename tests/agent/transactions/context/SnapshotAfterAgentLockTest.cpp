// A request that ends under the shared agent lock compresses and queues its snapshot only once
// its thread has released the lock, so that no writer waits behind the compression.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <google/protobuf/repeated_field.h>

#include "TransactionMonitor.pb.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/core/AgentLock.h"
#include "agent/snapshots/SnapshotManager.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "tests/support/RegistryHandover.h"
#include "tests/support/TestAppAgentState.h"
#include "tests/support/TransactionRecords.h"

namespace vln {
namespace agent {
namespace {

TEST(SnapshotAfterAgentLockTest, ASnapshotEndedUnderTheSharedLockIsCompressedAndQueuedOnceItIsReleased) {
    auto state = std::make_shared<test::TestAppAgentState>();
    auto transaction =
        std::make_shared<BusinessTransaction>(*state, test::registeredRecord("Checkout", "WEB", 7), false);
    auto request = test::withRegistrySettings(std::make_shared<BusinessTransactionContext>(
        std::make_unique<CorrelationHeader>("", test::TestAppAgentState::kTierId, state->logger), state, "worker-1"));
    request->setBt(transaction, {});
    request->start();
    request->setNeedSnapshot();
    const auto frame = request->beginCallGraphFrame(FrameType::CPP, "Cart", "total", "cart.cpp", 12);
    ASSERT_TRUE(frame);
    request->endCallGraphFrame(*frame, 3);

    AgentLock lock;
    {
        SharedAgentLock held(lock);
        test::stopRequest(*request);
        // The request's memory may go before the lock does.
        request.reset();
        EXPECT_EQ(state->snapshotManager->queuedSnapshotCount(), 0u);
    }
    google::protobuf::RepeatedPtrField<com::orrisant::ee::dto::pb::RequestSegmentData> rsds;
    state->snapshotManager->processSnapshots(rsds);
    ASSERT_EQ(rsds.size(), 1);
    EXPECT_EQ(rsds[0].businesstransactionid(), 7);
    EXPECT_TRUE(rsds[0].hasdeepdivedata());
    EXPECT_EQ(rsds[0].snapshotdata().compresseddata().substr(0, 2), std::string("\x1f\x8b"));
}

}  // namespace
}  // namespace agent
}  // namespace vln
