// The timed senders that upload through a session slot, each run while it must decline: before
// the agent is enabled, with nothing to send, while its previous exchange is pending and while
// the controller is backed off. One row per sender.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "TransactionMonitor.pb.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/core/AgentLock.h"
#include "agent/core/AppAgentState.h"
#include "agent/http/ConnectionBackoffHelper.h"
#include "agent/metrics/TopSummaryStatsCollector.h"
#include "agent/snapshots/SnapshotManager.h"
#include "agent/transactions/AnalyticsCollector.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"
#include "tests/agent/http/AppAgentOverLoopback.h"
#include "tests/support/RegistryHandover.h"
#include "tests/support/TransactionRecords.h"

namespace vln {
namespace test {
namespace {

using namespace std::chrono_literals;

class SenderDeclines;

// One timed sender: how to run it, what gives it something to send, and the line it logs for
// each way of declining (null: it has no such way).
struct SenderCase {
    const char* name;
    void (agent::AppAgent::*sender)(agent::AgentLockExclusive) const;
    agent::http::RequestSlot agent::http::AppAgentControllerSession::*slot;
    const char* path;
    // Run once before anything else; null for none.
    void (SenderDeclines::*prepare)();
    // Run before each send that must go out; null when the sender sends without data.
    void (SenderDeclines::*queue)();
    const char* notEnabled;
    const char* nothingToSend;
    const char* pending;
    const char* backedOff;
    // Whether the pending exchange is aborted before the back-off is tried, so that the back-off
    // and not the pending exchange is what stops the sender.
    bool abortPendingBeforeBackOff;
};

class SenderDeclines : public TimedSenderOverLoopback<std::string>, public ::testing::WithParamInterface<SenderCase> {
public:
    SenderDeclines() : TimedSenderOverLoopback(GetParam().sender, GetParam().slot) {}

    void queueSnapshot() {
        auto rsd = std::make_unique<com::orrisant::ee::dto::pb::RequestSegmentData>();
        rsd->set_requestguid("request-" + std::to_string(++queued_));
        agent::SnapshotDiagnostics none;
        state->snapshotManager->queueSnapshot(std::move(rsd), none, false, false, false);
    }

    // A slow HTTP call to a backend, as transaction stop reports it.
    void reportCall() { state->topSummaryStatsCollector->reportCall(std::nullopt, "HTTP", "payments", "305", 1, 75); }

    // The analytics of transaction 7 are wanted, and one request of it ran.
    void recordTransaction() {
        {
            agent::ExclusiveAgentLock hold(delegate.lock);
            google::protobuf::RepeatedField<google::protobuf::int64> ids;
            ids.Add(kRecordedBtId);
            state->analyticsCollector->onAnalyticsTransactionConfig(ids);
        }
        recordRequest();
    }

    // One request of the recorded transaction, started and stopped through the registry.
    void recordRequest() {
        auto context = test::withRegistrySettings(std::make_shared<agent::BusinessTransactionContext>(
            std::make_unique<agent::CorrelationHeader>("", -1, state->logger), state, "main"));
        context->setBt(std::make_shared<agent::BusinessTransaction>(
                           *state, registeredRecord("Checkout", "WEB", kRecordedBtId), false),
                       {});
        context->start();
        agent::SharedAgentLock hold(delegate.lock);
        state->businessTransactionRegistry->stopBusinessTransaction(*context);
    }

protected:
    void run(void (SenderDeclines::*step)()) {
        if (step != nullptr) {
            (this->*step)();
        }
    }

    static constexpr std::int64_t kRecordedBtId = 7;

private:
    int queued_ = 0;
};

TEST_P(SenderDeclines, WhenNotEnabledWithNothingToSendWhilePendingAndWhileBackedOff) {
    const SenderCase& c = GetParam();
    run(c.prepare);

    runSender();
    EXPECT_EQ(log->count(c.notEnabled), 1u);
    EXPECT_EQ(controller.requestCount(), 0u);

    enable();
    if (c.nothingToSend != nullptr) {
        runSender();
        EXPECT_EQ(log->count(c.nothingToSend), 1u);
        EXPECT_EQ(controller.requestCount(), 0u);
    }

    controller.respondOnce(c.path, StandInResponse::ok().after(60s));
    run(c.queue);
    runSender();
    ASSERT_TRUE(controller.waitForRequests(1));
    run(c.queue);
    runSender();
    EXPECT_EQ(log->count(c.pending), 1u);

    if (c.abortPendingBeforeBackOff) {
        {
            agent::ExclusiveAgentLock hold(delegate.lock);
            // An aborted exchange empties the slot, so the next run may send again.
            (state->appAgentSession().*c.slot).pendingRequest->doAbort();
        }
        EXPECT_TRUE(delegate.waitForCompletions(++completions));
        EXPECT_FALSE(inFlight());
    }
    {
        agent::ExclusiveAgentLock hold(delegate.lock);
        for (int failure = 0; failure < 5; ++failure) {
            state->connectionBackoffHelper->incrementErrorCount();
        }
    }
    runSender();
    EXPECT_EQ(log->count(c.backedOff), 1u);
    EXPECT_EQ(controller.requestCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    EverySlotSender, SenderDeclines,
    ::testing::Values(SenderCase{"SnapshotData", &agent::AppAgent::processAndSendSnapshots,
                                 &agent::http::AppAgentControllerSession::snapshotDataSlot,
                                 "/controller/instance/0/snapshotdata_PB_2", nullptr, &SenderDeclines::queueSnapshot,
                                 "Attempting to send snapshots without an initial config update",
                                 "Skipping snapshot data request as no new snapshots were created",
                                 "Skipping snapshot data request as a previous request is still pending",
                                 "Connection back off limitation in effect for snapshot data", false},
                      SenderCase{"TopSummaryStats", &agent::AppAgent::processAndSendTopSummaryStats,
                                 &agent::http::AppAgentControllerSession::topSummaryStatsSlot,
                                 "/controller/instance/0/topsummarystats_PB_2", nullptr, &SenderDeclines::reportCall,
                                 "Attempting to send top summary stats without an initial config update",
                                 "Skipping top summary stats request as no new data is available",
                                 "Skipping top summary stats request as a previous request is still pending",
                                 "Connection back off limitation in effect for top summary stats", false},
                      // The first registration goes out even empty.
                      SenderCase{"ObjectsRegistration", &agent::AppAgent::registerObjects,
                                 &agent::http::AppAgentControllerSession::objectsRegistrationSlot, kObjectsPath,
                                 nullptr, nullptr, "Attempting to register objects without an initial config update",
                                 nullptr, "Skipping object registration request as a previous request is still pending",
                                 "Connection back off limitation in effect for object registration", false},
                      SenderCase{"AnalyticsData", &agent::AppAgent::sendAnalyticsData,
                                 &agent::http::AppAgentControllerSession::analyticsDataSlot, "/v1/sinks/bt/",
                                 &SenderDeclines::recordTransaction, &SenderDeclines::recordRequest,
                                 "Attempting to send analytics data without an initial config update", nullptr,
                                 "Skipping analytics data request as a previous request is still pending",
                                 "Connection back off limitation in effect for analytics data", true}),
    [](const ::testing::TestParamInfo<SenderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace vln
