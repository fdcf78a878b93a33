/*
 * Follows snapshots through SnapshotManager, from queueing to upload, using the manager inside a
 * complete test agent state. A snapshot whose errors are all settled goes straight to the queue;
 * otherwise it waits until the registry reports its errors or enough flush cycles pass. Queued
 * bytes are limited, and a full queue also makes the overflow handler hold back new snapshots. An
 * upload drains the queue, newest first, and trims placeholder exit calls on the way. Process
 * snapshots and the requests for them have queues of their own in the same manager.
 */
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <google/protobuf/repeated_field.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "AppAgentConfigRequest.pb.h"
#include "DtoBase.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/core/NodePropertiesManager.h"
#include "agent/core/SnapshotOverflowHandler.h"
#include "agent/snapshots/DiagnosticCount.h"
#include "agent/snapshots/DiagnosticData.h"
#include "agent/snapshots/SnapshotManager.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"
#include "tests/support/TestAppAgentState.h"

namespace vln {
namespace agent {
namespace {

namespace pb = com::orrisant::ee::dto::pb;
using RSD = pb::RequestSegmentData;
using velanor::pb::Agent::Objects::ERROR;

// 1000 KB of 1024 bytes each. Tests fill the queue to the exact byte, so this must equal the
// manager's default limit.
constexpr std::uint64_t kDefaultQueueBytes = 1024000;

std::unique_ptr<RSD> rsdOf(const std::string& guid) {
    auto rsd = std::make_unique<RSD>();
    rsd->set_requestguid(guid);
    return rsd;
}

// A snapshot whose serialised size is exactly the given number of bytes.
std::unique_ptr<RSD> rsdOfSize(const std::string& guid, std::uint64_t bytes) {
    auto rsd = rsdOf(guid);
    // The GUID, the field tags and the length prefix take part of the total, so the search starts
    // at the full size and shrinks the padding until it fits. Some totals cannot be met: growing a
    // string from 127 to 128 bytes also adds a byte to its length prefix, so the size jumps by 2.
    // That case is reported as a test failure below.
    for (std::uint64_t padding = bytes; padding > 0; --padding) {
        rsd->set_summary(std::string(padding, 's'));
        if (rsd->ByteSizeLong() == bytes) {
            return rsd;
        }
    }
    ADD_FAILURE() << "no padding gives " << bytes << " bytes";
    return rsd;
}

// With neither a type nor an exit point name, the exit call counts as a placeholder that an upload
// may remove. The returned pointer belongs to rsd and must not outlive it.
pb::SnapshotExitCall* exitCallOf(RSD& rsd, const std::string& sequence, const std::string& type = "") {
    pb::SnapshotExitCall* exitCall = rsd.add_snapshotexitcalls();
    exitCall->set_snapshotsequencecounter(sequence);
    if (!type.empty()) {
        exitCall->set_type(type);
    }
    return exitCall;
}

class SnapshotManagerTest : public ::testing::Test {
protected:
    DiagnosticData& error(const std::string& key) {
        // Held by unique_ptr so that a diagnostic keeps its address when the vector grows: the
        // references given to tests and the pointers used as keys in queue() must stay valid.
        diagnostics_.push_back(
            std::make_unique<DiagnosticData>(*state.metricRegistry, key, "", key, nullptr, ERROR, false));
        return *diagnostics_.back();
    }

    // Brings a diagnostic to the settled state: first the record with its ID, which later appears
    // among the snapshot's error IDs, then the registered mark. It does not tell the manager; a
    // waiting snapshot also needs onDiagnosticProcessed.
    static void registerAs(DiagnosticData& diagnostic, std::int64_t id) {
        DiagnosticData::RegisteredData record;
        record.set_id(id);
        record.set_name(diagnostic.key());
        diagnostic.setRegisteredData(record);
        diagnostic.setRegistered();
    }

    void queue(std::unique_ptr<RSD> rsd, std::vector<DiagnosticData*> errors = {}, bool hasRegisteredError = false) {
        SnapshotDiagnostics diagnostics;
        for (DiagnosticData* diagnostic : errors) {
            // Indexing creates the entry for the diagnostic, and the detail is added to it in
            // place.
            diagnostics[diagnostic].addErrorDetail("", "message of " + diagnostic->key(), "");
        }
        manager.queueSnapshot(std::move(rsd), diagnostics, false, false, hasRegisteredError);
        // The manager takes the error details over and leaves the caller's map empty, which is
        // checked at every use of this helper.
        EXPECT_TRUE(diagnostics.empty());
    }

    // Stands for one upload: processSnapshots moves what is queued into the field. Snapshots still
    // waiting for an error are not included.
    std::vector<RSD> upload() {
        google::protobuf::RepeatedPtrField<RSD> rsds;
        manager.processSnapshots(rsds);
        return {rsds.begin(), rsds.end()};
    }

    static std::vector<std::string> guidsOf(const std::vector<RSD>& rsds) {
        std::vector<std::string> guids;
        for (const RSD& rsd : rsds) {
            guids.push_back(rsd.requestguid());
        }
        return guids;
    }

    // Each call is one cycle in the life of a waiting snapshot. Queued snapshots stay where they
    // are until an upload.
    void flush(int cycles) {
        for (int i = 0; i < cycles; ++i) {
            manager.flushQueuedSnapshots();
        }
    }

    void setNodeProperty(const std::string& name, const std::string& value) {
        pb::NodeProperties properties;
        auto* property = properties.add_namevaluepairs();
        property->set_name(name);
        property->set_value(value);
        state.nodePropertiesManager->updateNodeProperties(properties);
    }

    test::TestAppAgentState state;
    // Bound to an object owned by state, so state must be declared first.
    SnapshotManager& manager = *state.snapshotManager;
    std::vector<std::unique_ptr<DiagnosticData>> diagnostics_;
};

TEST_F(SnapshotManagerTest, RegistersItsNodePropertiesWithDefaults) {
    EXPECT_EQ(manager.minLoadForDiagnosticSessions(), 10u);
    EXPECT_EQ(manager.errorIdsLimit(), 40u);
    EXPECT_EQ(manager.slaViolationQuietMinutes, 30);
    setNodeProperty(SnapshotManager::kMinLoadForDiagnosticSessionsName, "25");
    // The new value is seen by the manager already running, without building another.
    EXPECT_EQ(manager.minLoadForDiagnosticSessions(), 25u);
}

TEST_F(SnapshotManagerTest, QueuedSnapshotsUploadMostRecentFirstAndOnlyOnce) {
    queue(rsdOf("A"));
    queue(rsdOf("B"));
    queue(rsdOf("C"));
    EXPECT_EQ(manager.queuedSnapshotCount(), 3u);
    EXPECT_EQ(guidsOf(upload()), (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(manager.queuedSnapshotCount(), 0u);
    EXPECT_EQ(manager.queuedBytes(), 0u);
    EXPECT_TRUE(upload().empty());
}

TEST_F(SnapshotManagerTest, QueueLimitIsReachedAtExactlyItsSizeAndRefusesWhatWouldPassIt) {
    // 1,023,900 bytes and then 100 more make exactly 1,024,000. The second snapshot is accepted
    // because it only meets the limit, and from then on the limit counts as reached.
    queue(rsdOfSize("first", kDefaultQueueBytes - 100));
    EXPECT_FALSE(manager.isQueueSizeLimitReached());
    queue(rsdOfSize("last", 100));
    EXPECT_EQ(manager.queuedBytes(), kDefaultQueueBytes);
    EXPECT_TRUE(manager.isQueueSizeLimitReached());
    EXPECT_EQ(state.capturedLog().count("Snapshot queue size limit reached"), 1u);

    // Any snapshot counts, whatever its kind: an error snapshot without a call graph is refused too.
    auto errorSnapshot = rsdOf("error");
    // Marked as an error but given no call graph, so neither its kind nor its small size earns it
    // a place.
    errorSnapshot->set_erroroccured(true);
    queue(std::move(errorSnapshot));
    EXPECT_TRUE(state.capturedLog().contains("Dropping snapshot error of "));
    EXPECT_EQ(guidsOf(upload()), (std::vector<std::string>{"last", "first"}));
    EXPECT_FALSE(manager.isQueueSizeLimitReached());
}

TEST_F(SnapshotManagerTest, AFullQueueHoldsBackNewOriginatingAndContinuingSnapshotsButNotErrorSnapshots) {
    SnapshotOverflowHandler& limits = state.businessTransactionRegistry->snapshotOverflowHandler();
    EXPECT_TRUE(limits.canStartSnapshot(BT_SNAPSHOT_ORIGINATING));
    // A single snapshot takes the whole limit. The handler is never told directly; its answers
    // change with the state of the manager's queue.
    queue(rsdOfSize("full", kDefaultQueueBytes));
    EXPECT_FALSE(limits.canStartSnapshot(BT_SNAPSHOT_ORIGINATING));
    EXPECT_FALSE(limits.canStartSnapshot(BT_SNAPSHOT_CONTINUING));
    EXPECT_TRUE(limits.canStartSnapshot(BT_SNAPSHOT_ERROR));
    upload();
    EXPECT_TRUE(limits.canStartSnapshot(BT_SNAPSHOT_ORIGINATING));
}

// Snapshots rarely fill the queue to its exact byte: once one is turned away for lack of room,
// new snapshots are held back before a request builds one, until an upload drains the queue.
TEST_F(SnapshotManagerTest, AQueueThatTurnedASnapshotAwayHoldsBackNewOnesUntilTheUpload) {
    SnapshotOverflowHandler& limits = state.businessTransactionRegistry->snapshotOverflowHandler();
    queue(rsdOfSize("almost full", kDefaultQueueBytes - 10));
    EXPECT_FALSE(manager.isQueueSizeLimitReached());
    EXPECT_TRUE(limits.canStartSnapshot(BT_SNAPSHOT_ORIGINATING));

    // 1,023,990 bytes are queued and 100 more would make 1,024,090, so the snapshot is refused.
    // The limit then counts as reached although 10 bytes are still free.
    queue(rsdOfSize("turned away", 100));
    EXPECT_EQ(manager.queuedSnapshotCount(), 1u);
    EXPECT_TRUE(manager.isQueueSizeLimitReached());
    EXPECT_FALSE(limits.canStartSnapshot(BT_SNAPSHOT_ORIGINATING));
    EXPECT_FALSE(limits.canStartSnapshot(BT_SNAPSHOT_CONTINUING));
    EXPECT_TRUE(limits.canStartSnapshot(BT_SNAPSHOT_ERROR));

    EXPECT_EQ(guidsOf(upload()), (std::vector<std::string>{"almost full"}));
    EXPECT_FALSE(manager.isQueueSizeLimitReached());
    EXPECT_TRUE(limits.canStartSnapshot(BT_SNAPSHOT_ORIGINATING));
}

TEST_F(SnapshotManagerTest, TheQueueLimitFollowsItsNodeProperty) {
    // The property is in KB, so the limit becomes 1024 bytes: 1000 fit, and 100 more would make
    // 1100 and are refused.
    setNodeProperty("max-snapshot-reporter-queue-size-kb", "1");
    queue(rsdOfSize("a", 1000));
    queue(rsdOfSize("b", 100));
    EXPECT_EQ(manager.queuedSnapshotCount(), 1u);
    queue(rsdOfSize("c", 1024 - 1000));
    EXPECT_TRUE(manager.isQueueSizeLimitReached());
}

TEST_F(SnapshotManagerTest, SnapshotWithSettledErrorsIsQueuedAtOnceWithTheirIds) {
    DiagnosticData& timeout = error("Timeout");
    // Registered before the snapshot is queued, so there is nothing to wait for and no call to
    // onDiagnosticProcessed is needed.
    registerAs(timeout, 321);
    queue(rsdOf("A"), {&timeout});
    const std::vector<RSD> uploaded = upload();
    ASSERT_EQ(uploaded.size(), 1u);
    // The manager sets this flag because the snapshot came with an error; the helper leaves it
    // unset.
    EXPECT_TRUE(uploaded[0].erroroccured());
    ASSERT_EQ(uploaded[0].errorids_size(), 1);
    EXPECT_EQ(uploaded[0].errorids(0), 321);
}

TEST_F(SnapshotManagerTest, SnapshotWaitsForItsErrorAndIsQueuedWhenTheRegistrySettlesIt) {
    DiagnosticData& timeout = error("Timeout");
    DiagnosticData& other = error("Other");
    queue(rsdOf("A"), {&timeout});
    // One cycle is too short for the snapshot to expire, so it is still waiting and does not count
    // as queued.
    manager.flushQueuedSnapshots();
    EXPECT_EQ(manager.queuedSnapshotCount(), 0u);

    // A diagnostic no snapshot waits for changes nothing.
    registerAs(other, 9);
    manager.onDiagnosticProcessed(other, false);
    EXPECT_EQ(manager.queuedSnapshotCount(), 0u);

    // The ID has to be on the diagnostic before the manager is told, because the snapshot receives
    // it at that moment.
    registerAs(timeout, 321);
    manager.onDiagnosticProcessed(timeout, false);
    const std::vector<RSD> uploaded = upload();
    ASSERT_EQ(uploaded.size(), 1u);
    ASSERT_EQ(uploaded[0].errorids_size(), 1);
    EXPECT_EQ(uploaded[0].errorids(0), 321);
}

TEST_F(SnapshotManagerTest, AWaitingSnapshotIsStillCountedAfterAnUpload) {
    DiagnosticData& timeout = error("Timeout");
    auto waiting = rsdOfSize("waiting", 500);
    queue(std::move(waiting), {&timeout});
    queue(rsdOfSize("queued", 300));
    upload();
    // Waiting snapshots count towards the bytes as well: of 500 + 300, the upload releases only
    // the 300 that were queued.
    EXPECT_EQ(manager.queuedBytes(), 500u);
}

TEST_F(SnapshotManagerTest, ExpiredSnapshotsAreDroppedUnlessTheyCarryDeepDiveDataOrARegisteredError) {
    struct Case {
        const char* name;
        bool deepDive;
        bool hasRegisteredError;
        bool sent;
        const char* line;
    };
    // Each snapshot waits for an error that is not registered in time. With neither deep dive data
    // nor another registered error it is dropped; either one is enough to have it sent incomplete.
    const Case cases[] = {
        {"plain", false, false, false, "Dropping expired incomplete snapshot with guid plain"},
        {"deep", true, false, true,
         "Sending RSD [deep] despite not having all errors registered because it has deep dive data."},
        {"registered", false, true, true,
         "Sending snapshot RSD [registered] registered because it has at least one registered error."},
    };
    for (const Case& c : cases) {
        DiagnosticData& missing = error(std::string("missing-") + c.name);
        auto rsd = rsdOf(c.name);
        rsd->set_hasdeepdivedata(c.deepDive);
        queue(std::move(rsd), {&missing}, c.hasRegisteredError);
        // After five cycles nothing has been queued yet, not even in the two cases that end up
        // sent. The sixth cycle settles the matter.
        flush(5);
        EXPECT_EQ(manager.queuedSnapshotCount(), 0u) << c.name;
        manager.flushQueuedSnapshots();
        EXPECT_TRUE(state.capturedLog().contains(c.line)) << c.name;
        EXPECT_EQ(guidsOf(upload()), c.sent ? std::vector<std::string>{c.name} : std::vector<std::string>{}) << c.name;
        // The bytes are released whether the snapshot was dropped or uploaded.
        EXPECT_EQ(manager.queuedBytes(), 0u) << c.name;

        // The settlement that comes too late touches nothing.
        registerAs(missing, 77);
        manager.onDiagnosticProcessed(missing, false);
        EXPECT_EQ(manager.queuedSnapshotCount(), 0u) << c.name;
    }
}

TEST_F(SnapshotManagerTest, ControllerLimitedErrorsMarkTheSnapshotOnce) {
    DiagnosticData& first = error("first");
    DiagnosticData& second = error("second");
    DiagnosticData& third = error("third");
    queue(rsdOf("A"), {&first, &second, &third});
    // A controller-limited error counts as settled but brings no ID. Two of the three errors end
    // this way, and the snapshot goes on waiting for the third.
    first.setControllerLimited();
    manager.onDiagnosticProcessed(first, false);
    second.setControllerLimited();
    manager.onDiagnosticProcessed(second, false);
    // Two limited errors arrive, yet each flag is set and logged once for the snapshot.
    EXPECT_EQ(state.capturedLog().count("Setting 'controller limit reached' flag on incomplete snapshot."), 1u);
    EXPECT_EQ(state.capturedLog().count("Setting 'partial error info' flag on incomplete snapshot."), 1u);
    EXPECT_EQ(manager.queuedSnapshotCount(), 0u);

    registerAs(third, 3);
    manager.onDiagnosticProcessed(third, false);
    const std::vector<RSD> uploaded = upload();
    ASSERT_EQ(uploaded.size(), 1u);
    EXPECT_NE(uploaded[0].summary().find("[Controller Error Limit Reached]"), std::string::npos);
    ASSERT_EQ(uploaded[0].errorids_size(), 1);
    EXPECT_EQ(uploaded[0].errorids(0), 3);
}

TEST_F(SnapshotManagerTest, PlaceholderExitCallsStayOnlyWithTheirThreadSegmentInTheSameUpload) {
    auto request = rsdOf("r");
    // Four kinds of exit call: 1 has a type, 7 and 8 are placeholders, and 9 has no type but a
    // name, which is enough to keep it.
    exitCallOf(*request, "1", "HTTP");
    exitCallOf(*request, "7");
    exitCallOf(*request, "8");
    exitCallOf(*request, "9")->set_exitpointname("named");
    queue(std::move(request));

    auto segment = rsdOf("r");
    segment->set_callchain("Th:12");
    // Refers to exit call 7 of the request with the same GUID, which is what keeps that
    // placeholder in the upload.
    segment->set_snapshotexitsequence("7");
    queue(std::move(segment));
    // A segment that closes an asynchronous activity does not carry its placeholder.
    auto closing = rsdOf("r");
    closing->set_callchain("Th:13");
    closing->set_snapshotexitsequence("8");
    exitCallOf(*closing, "2", "HTTP")->add_properties()->set_name("ExitName");
    // Index 0 is the exit call added on the line before. Together the name and value form the mark
    // of an asynchronous end, so this segment does not save placeholder 8.
    closing->mutable_snapshotexitcalls(0)->mutable_properties(0)->set_value("AsyncEnd");
    queue(std::move(closing));

    std::vector<RSD> uploaded = upload();
    ASSERT_EQ(uploaded.size(), 3u);
    // Newest first, so the request, queued before its segments, comes last.
    const RSD& kept = uploaded[2];
    std::vector<std::string> sequences;
    for (const auto& exitCall : kept.snapshotexitcalls()) {
        sequences.push_back(exitCall.snapshotsequencecounter());
    }
    EXPECT_EQ(sequences, (std::vector<std::string>{"1", "7", "9"}));

    // The segments of an upload are forgotten with it.
    auto later = rsdOf("r");
    exitCallOf(*later, "7");
    queue(std::move(later));
    uploaded = upload();
    ASSERT_EQ(uploaded.size(), 1u);
    // Sequence 7 had a segment in the previous upload but has none in this one, so its placeholder
    // goes. The snapshot itself is still sent.
    EXPECT_EQ(uploaded[0].snapshotexitcalls_size(), 0);
}

TEST_F(SnapshotManagerTest, ProcessSnapshotRequestsComeOutInOrderOnceEachAndBounded) {
    EXPECT_FALSE(manager.popProcessSnapshotRequest());
    google::protobuf::RepeatedPtrField<velanor::pb::Agent::ProcessSnapshotRequest> requests;
    // Does not fit in 32 bits, so an ID cut short on the way would show. In decimal it is
    // 78187493530, which gives a capture time of 30 below.
    const std::int64_t bigId = 0x123456789aLL;
    for (std::int64_t id : {bigId, std::int64_t{5}, bigId}) {
        auto* request = requests.Add();
        request->set_id(id);
        request->set_capturetimeinseconds(static_cast<std::int32_t>(id % 100));
    }
    manager.setProcessSnapshotRequests(requests);
    // The IDs hold a duplicate and the whole list is handed over twice, six entries in all, yet
    // only two requests come out: bigId and then 5.
    manager.setProcessSnapshotRequests(requests);
    EXPECT_TRUE(state.capturedLog().contains("process snapshot request id: 5 captureTimeInSeconds: 5"));
    const auto first = manager.popProcessSnapshotRequest();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, bigId);
    EXPECT_EQ(first->second, bigId % 100);
    ASSERT_TRUE(manager.popProcessSnapshotRequest());
    EXPECT_FALSE(manager.popProcessSnapshotRequest());

    requests.Clear();
    // The queue was emptied above, so the 20 requests that come out of 50 show the bound itself.
    for (std::int64_t id = 1; id <= 50; ++id) {
        requests.Add()->set_id(id);
    }
    manager.setProcessSnapshotRequests(requests);
    int waiting = 0;
    while (manager.popProcessSnapshotRequest()) {
        ++waiting;
    }
    EXPECT_EQ(waiting, 20);
}

TEST_F(SnapshotManagerTest, ProcessSnapshotsAreSummarisedAndUploadedMostRecentFirst) {
    // A request ID of -1 stands for a snapshot triggered automatically, and 4 for one that was
    // asked for. The ID is also stored as the GUID, because the manager sets the ID to -1 in both,
    // and the GUID is then what tells them apart.
    for (std::int64_t requestId : {-1, 4}) {
        auto processSnapshot = std::make_unique<pb::ProcessSnapshotData>();
        auto* summary = processSnapshot->mutable_processsnapshotdatasummary();
        summary->set_snapshotrequestid(requestId);
        summary->set_localstarttime(1000);
        summary->set_requestguid(std::to_string(requestId));
        manager.addProcessSnapshot(std::move(processSnapshot));
    }
    EXPECT_EQ(manager.queuedProcessSnapshotCount(), 2u);
    google::protobuf::RepeatedPtrField<pb::ProcessSnapshotData> psds;
    manager.processSnapshots(psds);
    ASSERT_EQ(psds.size(), 2);
    EXPECT_EQ(psds[0].processsnapshotdatasummary().requestguid(), "4");
    // Only the shape of the time is checked, for example 2024-Jan-05 10:20:30, since the text
    // depends on the local time zone.
    const std::regex localTime(R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2})");
    const struct {
        const char* trigger;
        const pb::ProcessSnapshotData& snapshot;
    } expected[] = {{"Triggered by snapshot request at: ", psds[0]},
                    {"Triggered automatically by BT snapshot at: ", psds[1]}};
    for (const auto& e : expected) {
        const auto& summary = e.snapshot.processsnapshotdatasummary();
        const std::string trigger = e.trigger;
        // Has to be an ASSERT: if the summary were shorter than the trigger text, the substr on
        // the next line would throw.
        ASSERT_EQ(summary.summary().substr(0, trigger.size()), trigger);
        EXPECT_TRUE(std::regex_match(summary.summary().substr(trigger.size()), localTime)) << summary.summary();
        EXPECT_EQ(summary.snapshotrequestid(), -1);
        EXPECT_EQ(summary.applicationcomponentid(), state.agentIdentity->componentId);
        // The local start time of 1000 is shifted by the agent's time skew, so the expected value
        // is computed instead of being written as a constant.
        EXPECT_EQ(summary.serverstarttime(), 1000 + state.getTimeSkew());
        EXPECT_FALSE(summary.has_hasdeepdivedata());
        EXPECT_FALSE(summary.has_hasdeepdiveallocationdata());
        ASSERT_EQ(e.snapshot.transactionproperties_size(), 1);
        EXPECT_EQ(e.snapshot.transactionproperties(0).name(), "ProcessID");
        EXPECT_EQ(e.snapshot.transactionproperties(0).value(), std::to_string(getpid()));
    }
    EXPECT_EQ(manager.queuedProcessSnapshotCount(), 0u);
    EXPECT_EQ(manager.queuedBytes(), 0u);
}

}  // namespace
}  // namespace agent
}  // namespace vln
