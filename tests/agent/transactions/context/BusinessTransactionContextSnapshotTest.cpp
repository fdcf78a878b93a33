// A request's errors as diagnostic data and its snapshot: the decisions and their limits, and
// the record the snapshot queue receives at stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "TransactionMonitor.pb.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/SnapshotOverflowHandler.h"
#include "agent/snapshots/DiagnosticData.h"
#include "agent/snapshots/DiagnosticRegistry.h"
#include "agent/snapshots/SnapshotInfo.h"
#include "agent/snapshots/SnapshotManager.h"
#include "agent/snapshots/StackTraceData.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"
#include "tests/support/RegistryHandover.h"
#include "tests/support/TestAppAgentState.h"
#include "tests/support/TextOf.h"
#include "tests/support/TransactionRecords.h"

namespace vln {
namespace agent {
namespace {

using test::addressOf;

using namespace std::chrono_literals;

// The expected triggers are written as plain numbers, apart from the agent's own definitions, so a
// renumbering there makes these tests fail instead of passing along with it.
constexpr std::int32_t kOccurrenceSampling = 3;
constexpr std::int32_t kErrorSampling = 6;

// Holds one agent state and one registered transaction with id 7, shared by the requests a test
// makes. The order of the two members matters: the transaction's initializer dereferences the
// state, so the state must be declared first. Both exist before the constructor body runs, which
// is why the body can set application id 10 on the state.
class BusinessTransactionContextSnapshotTest : public ::testing::Test {
protected:
    BusinessTransactionContextSnapshotTest() { state->agentIdentity->applicationId = 10; }

    // Takes a request through the order a host uses: construct, assign the transaction, start. The
    // transaction is read from the fixture at the call, so a test that assigns another one first
    // gets a request of that one. An empty header makes the request an originating one.
    std::shared_ptr<BusinessTransactionContext> started(const std::string& header = "") {
        auto made = test::withRegistrySettings(std::make_shared<BusinessTransactionContext>(
            std::make_unique<CorrelationHeader>(header, test::TestAppAgentState::kTierId, state->logger), state,
            "worker-1"));
        made->setBt(transaction, {});
        made->start();
        return made;
    }
    // Reports an error without key prefix, summary or stack frames. By default it marks the
    // request as failed and carries no HTTP status, so a caller passes the last two arguments only
    // where the count or the snapshot decision depends on them.
    void error(BusinessTransactionContext& context, const std::string& name, const std::string& message,
               int httpStatusCode = 0, bool markBtAsError = true) {
        context.reportError("", name, "", message, "", "", StackTraceData{}, httpStatusCode, markBtAsError, true);
    }
    // What the next upload would carry, the most recent first.
    google::protobuf::RepeatedPtrField<com::orrisant::ee::dto::pb::RequestSegmentData> uploaded() {
        google::protobuf::RepeatedPtrField<com::orrisant::ee::dto::pb::RequestSegmentData> rsds;
        state->snapshotManager->processSnapshots(rsds);
        return rsds;
    }
    test::CapturingLogger& log() { return state->capturedLog(); }

    std::shared_ptr<test::TestAppAgentState> state = std::make_shared<test::TestAppAgentState>();
    std::shared_ptr<BusinessTransaction> transaction =
        std::make_shared<BusinessTransaction>(*state, test::registeredRecord("Checkout", "WEB", 7), false);
};

// Each request reports one marked error. The first two take the two error snapshots a transaction
// may have in a minute, so the third finds the count at 2 of 2 and gets none. The limit holds back
// the snapshot alone, not the counting of the error.
TEST_F(BusinessTransactionContextSnapshotTest, TheThirdErrorSnapshotOfATransactionInAMinuteIsRefused) {
    // The requests stay alive in the vector, so their addresses remain distinct and the log line
    // naming the third one can be matched by its address.
    std::vector<std::shared_ptr<BusinessTransactionContext>> requests;
    for (int i = 0; i < 3; ++i) {
        requests.push_back(started());
        error(*requests.back(), "C++ Error", "order not found");
    }
    EXPECT_EQ(requests[0]->snapshotType(), BT_SNAPSHOT_ERROR);
    EXPECT_EQ(requests[1]->snapshotTrigger(), kErrorSampling);
    EXPECT_FALSE(requests[2]->hasSnapshot());
    EXPECT_TRUE(log().contains("Per bt error snapshot limit hit, curr/max 2 2"));
    EXPECT_TRUE(
        log().contains("Skipping snapshot for BT " + addressOf(requests[2].get()) + "(bt ID 7) as snapshot limit hit"));
    // The error itself is still recorded.
    EXPECT_EQ(requests[2]->processErrors().errorCount, 1u);

    // Ending the minute by hand clears the count for this transaction, so the fourth request gets
    // an error snapshot again without the test having to wait.
    transaction->snapshotInfo().completedOneMinute();
    auto next = started();
    error(*next, "C++ Error", "order not found");
    EXPECT_EQ(next->snapshotType(), BT_SNAPSHOT_ERROR);
}

// An unmarked error may not start a snapshot. If one is already running, the error still changes
// the trigger from 0 to 6, while the type stays as it was, because no snapshot of the error type
// was started.
TEST_F(BusinessTransactionContextSnapshotTest, AnErrorThatDoesNotMarkTheRequestOnlyRetriggersARunningSnapshot) {
    auto plain = started();
    error(*plain, "C++ Warning", "slow disk", 0, false);
    EXPECT_FALSE(plain->hasSnapshot());

    auto snapshotting = started();
    // The explicit request starts the snapshot without a trigger, which gives the later change a
    // known starting value of 0.
    snapshotting->setNeedSnapshot();
    EXPECT_EQ(snapshotting->snapshotTrigger(), 0);
    error(*snapshotting, "C++ Warning", "slow disk", 0, false);
    EXPECT_EQ(snapshotting->snapshotTrigger(), kErrorSampling);
    EXPECT_EQ(snapshotting->snapshotType(), BT_SNAPSHOT_NONE);
}

// Seven marked errors share the name "Timeout" and one unmarked error is named "Refused". The
// result has seven counted errors but two diagnostics: a diagnostic is kept for an unmarked error
// too, although it adds nothing to the error count.
TEST_F(BusinessTransactionContextSnapshotTest, ErrorsBecomeDiagnosticsNewestFirstWithTheirDetails) {
    auto request = started();
    // The codes sit at the edges of the range that is no HTTP error. 199, 400 and 404 lie outside
    // 200 to 399 and count, 200 and 399 are the ends of the range and do not, and 0 and -1 count
    // as no status at all. That leaves three HTTP errors.
    const std::vector<std::pair<int, bool>> codes = {{404, true}, {200, false}, {399, false}, {0, false},
                                                     {-1, false}, {400, true},  {199, true}};
    for (const auto& code : codes) {
        error(*request, "Timeout", "after " + std::to_string(code.first), code.first);
    }
    // With neither a mark nor a status, this error moves neither of the two counts. It shows up
    // only as the second entry of the diagnostic counts.
    error(*request, "Refused", "by peer", 0, false);

    const BusinessTransactionContext::ErrorStats stats = request->processErrors();
    EXPECT_EQ(stats.httpErrorCount, 3u);
    EXPECT_EQ(stats.errorCount, codes.size());
    EXPECT_FALSE(stats.partialErrorInfo);
    EXPECT_FALSE(stats.hasRegisteredError);
    // The name is the text: one diagnostic per name, each message a detail of its own.
    ASSERT_EQ(stats.diagnosticCounts.size(), 2u);
    // The counts are keyed by the diagnostic's pointer. Asking the registry for the same name
    // returns the object the request used, and that makes the lookup below possible.
    DiagnosticData* timeout = state->diagnosticRegistry->getOrCreateNonStackTraceErrorDiagnostic("Timeout", "Timeout");
    const DiagnosticCount& count = stats.diagnosticCounts.at(timeout);
    EXPECT_EQ(count.count, codes.size());
    ASSERT_EQ(count.errorDetails.size(), codes.size());
    // 199 was the last code reported, so its message comes first.
    EXPECT_EQ(count.errorDetails.front().message, "after 199");
    EXPECT_EQ(timeout->text(), "Timeout");
}

// The diagnostic is marked as limited before the request reports under its name. The error is then
// left out of the error count, yet its diagnostic stays in the map and the flags tell that the
// information is incomplete.
TEST_F(BusinessTransactionContextSnapshotTest, AControllerLimitedDiagnosticMarksTheInformationPartialWithoutCounting) {
    DiagnosticData* limited = state->diagnosticRegistry->getOrCreateNonStackTraceErrorDiagnostic("Quota", "Quota");
    // Must come before the error is processed, since the decision whether to count it depends on
    // this mark.
    limited->setControllerLimited();
    auto request = started();
    error(*request, "Quota", "exceeded");
    const BusinessTransactionContext::ErrorStats stats = request->processErrors();
    EXPECT_EQ(stats.errorCount, 0u);
    EXPECT_TRUE(stats.partialErrorInfo);
    EXPECT_TRUE(stats.controllerLimitReached);
    EXPECT_TRUE(stats.hasRegisteredError);
    EXPECT_EQ(stats.diagnosticCounts.count(limited), 1u);
}

// Once the controller refused an error for its limit, every new error is counted under the
// limit's one entry; the snapshot still carries each as the application reported it.
TEST_F(BusinessTransactionContextSnapshotTest, AnErrorFirstSeenPastTheControllersLimitKeepsItsNameAndTrace) {
    // Builds the answer of a controller that refuses "Quota". The refusal is expressed through the
    // id: in place of a real one it holds the value reserved for a reached limit.
    DiagnosticRegistry::RegisteredGroups groups;
    auto* group = groups.Add();
    group->set_type(velanor::pb::Agent::Objects::ERROR);
    auto* refused = group->add_applicationdiagnosticdatas();
    refused->set_name("Quota");
    refused->set_id(DiagnosticData::kControllerLimitedId);
    state->diagnosticRegistry->onDiagnosticsRegistered(groups);

    auto request = started();
    request->setNeedSnapshot();
    error(*request, "Timeout", "no answer");
    StackTraceData trace;
    // One frame is enough to send this error down the path for stack traces, while "Timeout" above
    // goes the path without one. The two paths word their text differently, so both are needed.
    trace.frames.push_back(MethodInfo{"Cart", "total", "cart.cpp", 12});
    request->reportError("", "Crash", "", "bad pointer", "", "", trace, 0, true, true);
    test::stopRequest(*request);

    const auto rsds = uploaded();
    ASSERT_EQ(rsds.size(), 1);
    const auto& record = rsds[0];
    // An error without a trace reads "name : message" and one with a trace "name: message". The
    // blank before the colon is part of what is checked.
    EXPECT_NE(record.summary().find("Timeout : no answer"), std::string::npos) << record.summary();
    EXPECT_NE(record.summary().find("Crash: bad pointer"), std::string::npos) << record.summary();
    // The text of the shared limit entry must not leak into the summary, even though the errors
    // are counted under that entry.
    EXPECT_EQ(record.summary().find("limit reached :"), std::string::npos) << record.summary();
    std::map<std::string, std::string> details;
    // Collecting the pairs by name makes the checks independent of their order. The size of 2
    // checked at the end also rules out a further entry under another name.
    for (const auto& pair : record.errordetails()) {
        details[pair.name()] = pair.value();
    }
    EXPECT_EQ(details["Timeout"], "no answer");
    // A search with rfind from position 0 can match at the start alone, so this is a prefix test:
    // the detail begins with name and message on a line of their own, and the frames follow.
    EXPECT_EQ(details["Crash"].rfind("Crash: bad pointer\n", 0), 0u) << details["Crash"];
    EXPECT_NE(details["Crash"].find("cart.cpp"), std::string::npos) << details["Crash"];
    EXPECT_EQ(details.size(), 2u);
}

// With the policy set to every second request, the first request passes without a snapshot and the
// second takes one. Both the trigger and the uploaded record then have to name the occurrence
// policy as the reason.
TEST_F(BusinessTransactionContextSnapshotTest, EveryNthRequestIsSnapshottedByTheOccurrencePolicy) {
    com::orrisant::ee::dto::pb::SnapshotCollectionPolicy policy;
    policy.set_occurancesnapshotcollectionenabled(true);
    policy.set_nthoccurance(2);
    // The policy has to be in place before the first request, because requests are counted towards
    // it as they come: a later update would shift which one is the second.
    transaction->snapshotInfo().policy().updatePolicy(policy);
    auto first = started();
    auto second = started();
    EXPECT_FALSE(first->hasSnapshot());
    ASSERT_TRUE(second->hasSnapshot());
    EXPECT_EQ(second->snapshotTrigger(), kOccurrenceSampling);
    EXPECT_EQ(second->snapshotType(), BT_SNAPSHOT_ORIGINATING);
    EXPECT_TRUE(log().contains("Snapshot enabled for " + addressOf(second.get()) + " based on policy"));
    // Exit calls made from now on ask the next tier for a snapshot too.
    EXPECT_TRUE(second->copyCorrelationHeader().isSnapshotEnabled());

    test::stopRequest(*second);
    const auto rsds = uploaded();
    ASSERT_EQ(rsds.size(), 1);
    const auto& record = rsds[0];
    EXPECT_EQ(record.deepdivepolicy(), "OCCURENCE_SAMPLING");
    EXPECT_EQ(record.summary(), "Scheduled Snapshots: one every 2 requests");
    EXPECT_EQ(record.requestguid(), second->requestGuid());
    EXPECT_EQ(record.applicationid(), 10);
    EXPECT_EQ(record.businesstransactionid(), 7);
    EXPECT_EQ(record.threadname(), "worker-1");
    // The request was made with an empty header, so no tier comes before it and it is the first in
    // its chain.
    EXPECT_TRUE(record.firstinchain());
    EXPECT_EQ(record.userexperience(), "NORMAL");
    EXPECT_EQ(record.localstarttime(), second->getBtStartTime());
    // Asserted rather than expected, because the next check reads element 0 and would be out of
    // range on an empty list.
    ASSERT_GE(record.transactionproperties_size(), 1);
    EXPECT_EQ(record.transactionproperties(0).name(), "ProcessID");
    // No frame of the application: no call graph to send.
    EXPECT_FALSE(record.hasdeepdivedata());
    EXPECT_FALSE(record.has_snapshotdata());
}

// Follows a slow snapshot from its start to the upload. The overridden time of 1234 ms ends up
// both as the time taken and as the offset at which the delayed snapshot began, and the one
// recorded frame is what gives the record its call graph.
TEST_F(BusinessTransactionContextSnapshotTest, ASlowSnapshotCarriesItsTimeAndTheApplicationsFramesCompressed) {
    auto request = started();
    ASSERT_TRUE(request->startSlowSnapshot());
    // The request already has its snapshot, so a second start is refused and takes no further
    // slot.
    EXPECT_FALSE(request->startSlowSnapshot());
    const std::shared_ptr<CallGraphElement> frame =
        request->beginCallGraphFrame(FrameType::CPP, "Cart", "total", "cart.cpp", 12);
    ASSERT_TRUE(frame);
    // The frame is closed before the stop, as begin and end have to pair up for the graph to be
    // complete.
    request->endCallGraphFrame(*frame, 3);
    request->setBtTimeOverrideMillis(1234);
    test::stopRequest(*request);

    const auto rsds = uploaded();
    ASSERT_EQ(rsds.size(), 1);
    const auto& record = rsds[0];
    EXPECT_EQ(record.deepdivepolicy(), "INFLIGHT_SLOW_SESSION");
    EXPECT_FALSE(record.has_summary());
    EXPECT_EQ(record.delayeddeepdiveoffset(), 1234);
    EXPECT_EQ(record.timetakeninmillisecs(), 1234);
    EXPECT_TRUE(record.delayeddeepdive());
    EXPECT_TRUE(record.hasdeepdivedata());
    EXPECT_FALSE(record.snapshotdata().compresseddata().empty());
    // A gzip stream starts with these two bytes, so the check proves the format without unpacking
    // the data.
    EXPECT_EQ(record.snapshotdata().compresseddata().substr(0, 2), std::string("\x1f\x8b"));
}

// Each round lets six threads try to start the slow snapshot of one request while two more copy
// its header. Exactly one start may succeed, one slot may be taken, and the slot must be free
// again once the request is gone. Fifty rounds raise the chance of hitting an unlucky
// interleaving.
TEST_F(BusinessTransactionContextSnapshotTest,
       SlowSnapshotsStartedFromManyThreadsAtOnceTakeOneSlotAndMarkTheHeaderOnce) {
    SnapshotOverflowHandler& limits = state->businessTransactionRegistry->snapshotOverflowHandler();
    // The handler's counts are read through its printed form, so the checks below depend on that
    // exact wording, including the comma that keeps "=1," from matching a number such as 10.
    const auto concurrent = [&limits] {
        std::ostringstream text;
        text << limits;
        return text.str();
    };
    for (int round = 0; round < 50; ++round) {
        auto request = started();
        std::atomic<bool> go{false};
        std::atomic<int> taken{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&] {
                // The threads spin here until the flag is set, so that they reach the call nearly
                // together instead of one after another as they are created.
                while (!go.load()) {
                }
                taken += request->startSlowSnapshot() ? 1 : 0;
            });
        }
        // New exit calls copy the header while the mark is written.
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&] {
                while (!go.load()) {
                }
                for (int copies = 0; copies < 20; ++copies) {
                    // The copy is thrown away on purpose: reading the header during the write is
                    // what matters here.
                    request->copyCorrelationHeader();
                }
            });
        }
        go = true;
        // Joining first means the checks below see the final state, and no thread still uses the
        // request when it is released.
        for (std::thread& thread : threads) {
            thread.join();
        }
        ASSERT_EQ(taken.load(), 1) << "round " << round;
        EXPECT_TRUE(request->copyCorrelationHeader().isSnapshotEnabled());
        EXPECT_NE(concurrent().find("originating concurrent snapshots=1,"), std::string::npos) << concurrent();
        // This drops the last reference, and the destruction of the request returns its slot. The
        // count must therefore go from 1 back to 0.
        request.reset();
        ASSERT_NE(concurrent().find("originating concurrent snapshots=0,"), std::string::npos) << concurrent();
        // Clears the counts per minute, which the end of a request does not give back. Otherwise
        // they would add up over the rounds and a later start could be refused for that reason.
        limits.resetPerMinCounters();
    }
}

// The transaction is replaced before the request is made, by one built from a record without an
// id. The snapshot is taken but the stop leaves the queue empty.
TEST_F(BusinessTransactionContextSnapshotTest, ASnapshotOfATransactionWithoutIdIsNotQueued) {
    transaction = std::make_shared<BusinessTransaction>(*state, test::transactionRecord("New", "WEB"), true);
    auto request = started();
    request->setNeedSnapshot();
    test::stopRequest(*request);
    EXPECT_EQ(state->snapshotManager->queuedSnapshotCount(), 0u);
}

// A host may complete the record ahead of the stop: it then carries what the stop would write,
// with the host's time taken, and the stop leaves it as it is, so that nothing is in it twice.
TEST_F(BusinessTransactionContextSnapshotTest, ARecordCompletedAheadOfTheStopCarriesEachFieldOnce) {
    auto request = started();
    request->setNeedSnapshot();
    // Set before the completion, so that the method and the code are in the record when it is
    // closed, and a second write at the stop would show up as a duplicate.
    request->setHttpParamsInTransactionSnapshot("http://shop/cart", "POST", 201);
    request->completeSnapshot(1234);
    // Generic in its first parameter because it serves both the transaction properties and the
    // HTTP parameters.
    const auto countOf = [](const auto& pairs, const std::string& name) {
        return std::count_if(pairs.begin(), pairs.end(), [&](const auto& pair) { return pair.name() == name; });
    };
    const auto* completed = request->snapshotRecord();
    ASSERT_NE(completed, nullptr);
    EXPECT_EQ(completed->timetakeninmillisecs(), 1234);
    EXPECT_EQ(completed->businesstransactionid(), 7);
    EXPECT_EQ(completed->applicationid(), 10);
    EXPECT_EQ(completed->requestguid(), request->requestGuid());
    EXPECT_EQ(completed->threadname(), "worker-1");
    EXPECT_TRUE(completed->firstinchain());
    EXPECT_EQ(countOf(completed->transactionproperties(), "ProcessID"), 1);

    // A different time after the completion gives the stop something to overwrite: if it filled
    // the record again, the upload would show 50 instead of 1234.
    request->setBtTimeOverrideMillis(50);
    test::stopRequest(*request);
    const auto rsds = uploaded();
    ASSERT_EQ(rsds.size(), 1);
    const auto& record = rsds[0];
    EXPECT_EQ(record.timetakeninmillisecs(), 1234) << "the stop leaves the completed record as it is";
    EXPECT_EQ(countOf(record.transactionproperties(), "ProcessID"), 1);
    EXPECT_EQ(countOf(record.httpparameters(), "HTTP-request-method"), 1);
    ASSERT_EQ(countOf(record.httpparameters(), "HTTP-response-code"), 1);
}

// Without a record, or while the transaction has no id (its snapshot is not queued then), there
// is nothing to complete.
TEST_F(BusinessTransactionContextSnapshotTest, ACompletionWithoutRecordOrIdChangesNothing) {
    const auto withoutRecord = started();
    withoutRecord->completeSnapshot(10);
    EXPECT_EQ(withoutRecord->snapshotRecord(), nullptr);

    transaction = std::make_shared<BusinessTransaction>(*state, test::transactionRecord("New", "WEB"), true);
    const auto withoutId = started();
    withoutId->setNeedSnapshot();
    withoutId->completeSnapshot(10);
    // Asking for a snapshot creates the record even without an id, so the refused completion is
    // recognized by what is absent from it: no time taken and no properties.
    ASSERT_NE(withoutId->snapshotRecord(), nullptr);
    EXPECT_FALSE(withoutId->snapshotRecord()->has_timetakeninmillisecs());
    EXPECT_EQ(withoutId->snapshotRecord()->transactionproperties_size(), 0);
}

}  // namespace
}  // namespace agent
}  // namespace vln
