// What a host that takes snapshots of its own hands the agent: the controller's process-snapshot
// requests it takes and the process snapshots it returns, the snapshots' GUIDs on the requests
// that ran meanwhile, call-graph data built by the host, and exit calls in its call elements.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AppAgentConfigRequest.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/core/NodePropertiesManager.h"
#include "agent/snapshots/SnapshotManager.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"
#include "tests/agent/app/AppAgentOperations.h"
#include "tests/support/Gunzip.h"
#include "tests/support/TransactionRecords.h"

namespace vln {
namespace test {
namespace {

using com::orrisant::ee::dto::pb::DotnetTransactionSnapshotDataWrapper;
using com::orrisant::ee::dto::pb::ProcessSnapshotData;
using com::orrisant::ee::dto::pb::RequestSegmentData;
using namespace std::chrono_literals;

// The id that SetUp() registers for Checkout. The process snapshot test expects it back as the
// btid of the one transaction it names.
constexpr std::int64_t kCheckoutId = 31;

// Returns the value of the first property with that name. The text "(none)" stands for an absent
// property, so a test can tell it from a property whose value is empty.
std::string property(const RequestSegmentData& record, const std::string& name) {
    for (const auto& pair : record.transactionproperties()) {
        if (pair.name() == name) {
            return pair.value();
        }
    }
    return "(none)";
}

// Fixture whose agent already has Checkout registered under an id. Tests stop their requests first
// and then read what the snapshot manager has queued through the two queued...() helpers.
class AppAgentHostSnapshotsTest : public AppAgentOperations {
protected:
    // The base SetUp() has to come first, since it makes and enables the agent. One Checkout
    // request then runs to its end, so the id is registered for a transaction the agent has
    // already seen. start() and stop() take the shared lock themselves, which is why the exclusive
    // lock is taken only after both have returned.
    void SetUp() override {
        AppAgentOperations::SetUp();
        stop(start("Checkout"));
        agent::ExclusiveAgentLock held(delegate.lock);
        agent::BusinessTransactionRegistry::DTOList registered;
        *registered.Add() = *registeredRecord("Checkout", kEntryPointType, kCheckoutId);
        agent->appAgentState()->businessTransactionRegistry->onTransactionsRegistered(registered, {}, {});
    }

    agent::SnapshotManager& snapshots() { return *agent->appAgentState()->snapshotManager; }

    // A request of the transaction that takes the given time.
    void request(std::chrono::milliseconds took, const std::string& name = "Checkout") {
        void* transaction = start(name);
        parts.time.clock().advance(took);
        stop(transaction);
    }

    // Starts a Checkout request and marks it as needing a snapshot. The caller has to stop it: the
    // tests look for its snapshot in the queue only after stop().
    void* snapshotted() {
        void* transaction = start("Checkout");
        agent->setSnapshotRequired(transaction);
        return transaction;
    }

    // The transaction snapshots queued since the last call.
    std::vector<RequestSegmentData> queuedSnapshots() {
        google::protobuf::RepeatedPtrField<RequestSegmentData> records;
        snapshots().processSnapshots(records);
        return {records.begin(), records.end()};
    }

    // The element type of the list picks the overload of processSnapshots(): this one gives the
    // process snapshots, the one in queuedSnapshots() the request snapshots.
    std::vector<ProcessSnapshotData> queuedProcessSnapshots() {
        google::protobuf::RepeatedPtrField<ProcessSnapshotData> records;
        snapshots().processSnapshots(records);
        return {records.begin(), records.end()};
    }
};

// Counting runs from startProcessSnapshot() to the next addProcessSnapshot(). Of the five requests
// here, 500 ms ends before that span and 700 ms after it. The 100 ms and 300 ms requests of
// Checkout fall inside, as does one of 50 ms whose transaction has no registered id.
TEST_F(AppAgentHostSnapshotsTest, AProcessSnapshotCountsTheRequestsOfEachTransactionThatEndedWhileItWasTaken) {
    google::protobuf::RepeatedPtrField<velanor::pb::Agent::ProcessSnapshotRequest> requests;
    requests.Add()->set_id(5);
    requests.Mutable(0)->set_capturetimeinseconds(30);
    requests.Add()->set_id(6);
    requests.Mutable(1)->set_capturetimeinseconds(10);
    snapshots().setProcessSnapshotRequests(requests);
    int id = -1;
    int seconds = -1;
    {
        agent::SharedAgentLock held(delegate.lock);
        // Each successful call takes the next request in the order the controller listed them,
        // first 5, then 6. The third call finds none left: it returns false and sets both outputs
        // to 0, although they still held 6 and 10 from the call before.
        ASSERT_TRUE(agent->getUserProcessSnapshotParameters(id, seconds, held));
        EXPECT_EQ(std::make_pair(id, seconds), std::make_pair(5, 30));
        ASSERT_TRUE(agent->getUserProcessSnapshotParameters(id, seconds, held));
        EXPECT_EQ(std::make_pair(id, seconds), std::make_pair(6, 10));
        EXPECT_FALSE(agent->getUserProcessSnapshotParameters(id, seconds, held));
        EXPECT_EQ(std::make_pair(id, seconds), std::make_pair(0, 0));
    }
    EXPECT_EQ(exactLines("Starting process snapshot request 5 for 30 seconds"), 1u);
    EXPECT_EQ(exactLines("No pending process snapshot requests"), 1u);

    // Ends before the process snapshot starts, so its 500 ms must not show up in the total of 400
    // ms.
    request(500ms);
    {
        agent::SharedAgentLock held(delegate.lock);
        agent->startProcessSnapshot(held);
    }
    request(100ms);
    request(300ms);
    // Ends inside the span but has no registered id. Were it counted, btcalls would have a second
    // entry.
    request(50ms, "Unregistered");
    auto processSnapshot = std::make_unique<ProcessSnapshotData>();
    // Ownership moves to the agent below, so the plain pointer is kept for its address, which the
    // agent's log line prints. It is not dereferenced.
    const ProcessSnapshotData* handedIn = processSnapshot.get();
    {
        agent::SharedAgentLock held(delegate.lock);
        agent->addProcessSnapshot(std::move(processSnapshot), held);
        // A null process snapshot leaves a log line and nothing in the queue, which is why two
        // entries are expected below and not three.
        agent->addProcessSnapshot(nullptr, held);
    }
    request(700ms);
    {
        agent::SharedAgentLock held(delegate.lock);
        // This snapshot has no startProcessSnapshot() of its own. The 700 ms request before it ran
        // after the first snapshot was handed in, so it must not be counted here either.
        agent->addProcessSnapshot(std::make_unique<ProcessSnapshotData>(), held);
    }

    // The queue comes back newest first: index 0 is the snapshot handed in last, index 1 the one
    // that spans the counted requests.
    const std::vector<ProcessSnapshotData> queued = queuedProcessSnapshots();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].btcalls_size(), 0) << "requests after the snapshot was handed in count into none";
    ASSERT_EQ(queued[1].btcalls_size(), 1) << "only registered transactions are named";
    EXPECT_EQ(queued[1].btcalls(0).btid(), kCheckoutId);
    // Two calls, 100 ms and 300 ms, make a total of 400 ms and an average of 400 / 2 = 200 ms.
    EXPECT_EQ(queued[1].btcalls(0).count(), 2);
    EXPECT_EQ(queued[1].btcalls(0).avgresptime(), 200);
    EXPECT_EQ(queued[1].btcalls(0).totaltime(), 400);
    EXPECT_EQ(exactLines("Adding process snapshot " + printed(handedIn)), 1u);
    EXPECT_EQ(exactLines("business transaction Checkout was called 2 times (total time=400ms) during process snapshot"),
              1u);
    EXPECT_EQ(exactLines("Passing null process snapshot"), 1u);
}

// All the texts go to one transaction, so the accepted ones must add up in a single property: in
// the order they were added, in lower case, each followed by a comma.
TEST_F(AppAgentHostSnapshotsTest, OnlyAUuidInItsStandardFormNamesAProcessSnapshotOfTheRequest) {
    struct GuidCase {
        std::string text;
        bool accepted;
    };
    // The first text shows that upper case is accepted. The refused ones are one character too
    // long, in braces, without hyphens, ending in a digit that is not hexadecimal, and empty. Two
    // accepted texts remain, which is the length of the list expected at the end.
    const GuidCase cases[] = {
        {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true},    {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0x", false},
        {"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", false}, {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", false},
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg", false},   {"", false},
        {"12345678-9abc-def0-1234-56789abcdef0", true},
    };
    void* transaction = snapshotted();
    for (const GuidCase& testCase : cases) {
        agent->addProcessSnapshotGuid(transaction, testCase.text);
        // The line puts braces around the text as it was passed, so the text that has braces
        // itself appears with two pairs and the empty one as {}.
        const std::string rejection =
            "Passing invalid process snapshot guid {" + testCase.text + "} to addProcessSnapshotGuid";
        EXPECT_EQ(exactLines(rejection), testCase.accepted ? 0u : 1u) << testCase.text;
        // This line repeats the text as the host passed it. For the first case that is upper case,
        // while the property of the snapshot holds the lower-case form.
        EXPECT_EQ(
            exactLines("Associating transaction " + printed(transaction) + " with process snapshot " + testCase.text),
            testCase.accepted ? 1u : 0u)
            << testCase.text;
    }
    agent->addProcessSnapshotGuid(nullptr, cases[0].text);
    EXPECT_EQ(exactLines("Passing null transaction context to addProcessSnapshotGuid"), 1u);
    stop(transaction);
    // A second snapshot request without any GUID. It shows that GUIDs stay with the transaction
    // they were added to, and that without them the property is left out and not sent empty.
    void* plain = snapshotted();
    stop(plain);

    // Newest first again: queued[1] belongs to the request stopped first, which has the GUIDs, and
    // queued[0] to the plain one.
    const std::vector<RequestSegmentData> queued = queuedSnapshots();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(property(queued[1], "Process Snapshot GUIDs"),
              "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0,12345678-9abc-def0-1234-56789abcdef0,");
    // The GUIDs also have to be the first of the transaction's properties, which the lookup by
    // name above would not notice.
    EXPECT_EQ(queued[1].transactionproperties(0).name(), "Process Snapshot GUIDs");
    EXPECT_EQ(property(queued[0], "Process Snapshot GUIDs"), "(none)");
}

// The agent takes the data through a reference to the caller's unique_ptr. The pointer is null
// afterwards if the data was taken and unchanged if the call was refused, so the same object can
// serve both the null handle and the real transaction.
TEST_F(AppAgentHostSnapshotsTest, CallGraphDataOfTheHostGoesCompressedIntoTheSnapshotWithoutItsCallerStack) {
    DotnetTransactionSnapshotDataWrapper graph;
    // Calling the mutable accessors is enough to make both parts present, though empty. The has_
    // checks at the end look at presence and not at content.
    graph.mutable_cgwrapper();
    graph.mutable_callerstack();
    auto data = std::make_unique<DotnetTransactionSnapshotDataWrapper>(graph);
    agent->addCallGraphDataToTransactionSnapshot(nullptr, data);
    ASSERT_NE(data, nullptr) << "for a null handle the caller keeps the data";
    EXPECT_EQ(exactLines("Passing null transaction context to addCallGraphDataToTransactionSnapshot"), 1u);

    void* transaction = snapshotted();
    agent->addCallGraphDataToTransactionSnapshot(transaction, data);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(exactLines("Adding call graph data to transaction " + printed(transaction)), 1u);
    stop(transaction);
    // Data without a graph is not worth sending.
    void* withoutGraph = snapshotted();
    // This data has a caller stack and no graph, the reverse of what is sent. Its snapshot is
    // still queued but must carry no compressed data.
    auto callerStackOnly = std::make_unique<DotnetTransactionSnapshotDataWrapper>();
    callerStackOnly->mutable_callerstack();
    agent->addCallGraphDataToTransactionSnapshot(withoutGraph, callerStackOnly);
    stop(withoutGraph);

    const std::vector<RequestSegmentData> queued = queuedSnapshots();
    ASSERT_EQ(queued.size(), 2u);
    // The request stopped last comes first, so index 0 is the one whose data had no graph.
    EXPECT_FALSE(queued[0].snapshotdata().has_compresseddata());
    ASSERT_TRUE(queued[1].snapshotdata().has_compresseddata());
    EXPECT_TRUE(queued[1].hasdeepdivedata());
    DotnetTransactionSnapshotDataWrapper sent;
    // The compressed data is a gzipped wrapper message, so it has to be unpacked before it can be
    // parsed.
    ASSERT_TRUE(sent.ParseFromString(gunzip(queued[1].snapshotdata().compresseddata())));
    EXPECT_TRUE(sent.has_cgwrapper());
    EXPECT_FALSE(sent.has_callerstack());
}

// The clock moves 40 ms between the start and the stop of the exit call, and that is the time the
// host's call element must show once the exit call has been added to it.
TEST_F(AppAgentHostSnapshotsTest, AnExitCallEntersTheHostsCallElementWithItsTime) {
    // In process: it needs no backend known to the controller to be recorded.
    void* transaction = start("Checkout");
    void* exitCall = inProcessCall(transaction);
    agent->startExitCall(exitCall);
    parts.time.clock().advance(40ms);
    stopExitCall(exitCall);
    com::orrisant::ee::dto::pb::CallElement element;

    // Of the three calls, the first has both an exit call and an element. The other two each lack
    // one and must leave a line of their own, so the element ends up with one exit call and not
    // two.
    agent->addExitCallToCallElement(exitCall, &element);
    agent->addExitCallToCallElement(nullptr, &element);
    agent->addExitCallToCallElement(exitCall, nullptr);

    ASSERT_EQ(element.exitcalls_size(), 1);
    EXPECT_EQ(element.timespentinmillisec(), 40);
    EXPECT_EQ(exactLines("Adding call element " + printed(&element) + " to exit call " + printed(exitCall)), 1u);
    EXPECT_EQ(exactLines("addExitCallToCallElement called on a null exit call"), 1u);
    EXPECT_EQ(exactLines("addExitCallToCallElement called on a null call element"), 1u);
    stop(transaction);
}

// Off is the state before any node properties arrive. After that the property value decides, and a
// later update can switch tracking off again.
TEST_F(AppAgentHostSnapshotsTest, InstanceTrackingIsOnOnlyWhenTheControllerSwitchesItOn) {
    {
        agent::SharedAgentLock held(delegate.lock);
        EXPECT_FALSE(agent->getInstanceTrackingConfig(held));
    }
    // Both values go to the same agent, so the second pass starts with tracking on and shows that
    // "0" turns it off, not merely that it was off from the beginning.
    for (const auto& [value, enabled] : {std::make_pair("1", true), std::make_pair("0", false)}) {
        agent::ExclusiveAgentLock held(delegate.lock);
        com::orrisant::ee::dto::pb::NodeProperties properties;
        auto* pair = properties.add_namevaluepairs();
        pair->set_name("enable-instance-monitoring");
        pair->set_value(value);
        agent->appAgentState()->nodePropertiesManager->updateNodeProperties(properties);
        // The update changes the agent's state and runs under the exclusive lock. The read accepts
        // that same guard here and a shared one above.
        EXPECT_EQ(agent->getInstanceTrackingConfig(held), enabled) << value;
    }
}

}  // namespace
}  // namespace test
}  // namespace vln
