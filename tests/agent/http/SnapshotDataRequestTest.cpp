// The snapshot upload sent through the real transport to the controller stand-in, and the timed
// action that decides whether to send it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "AppAgentSnapshotData.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/app/AppAgent.h"
#include "agent/core/AgentLock.h"
#include "agent/core/AppAgentState.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/snapshots/SnapshotManager.h"
#include "tests/agent/http/AppAgentOverLoopback.h"
#include "tests/support/Gunzip.h"

namespace vln {
namespace test {
namespace {

namespace pb = com::orrisant::ee::dto::pb;
using agent::AgentLockExclusive;
using velanor::pb::Agent::SnapshotDataRequest;
using velanor::pb::Agent::SnapshotDataResponse;

constexpr char kSnapshotPath[] = "/controller/instance/0/snapshotdata_PB_2";
// Lead of the controller's clock over kStart. The answer carries kStart + 5000, so an agent clock
// still at kStart gives a skew of 5000, the value the delegate must record.
constexpr std::int64_t kSnapshotSkew = 5000;

// Besides the success flag, the answer needs the timestamp, since the skew is derived from it.
StandInResponse snapshotAnswer() {
    SnapshotDataResponse response;
    response.set_issuccess(true);
    response.set_controllertimestamp(AppAgentStateParts::kStart + kSnapshotSkew);
    return StandInResponse::protobuf(response);
}

// Keeps the order of the upload, which lets a caller check order and completeness in one
// comparison.
std::vector<std::string> guidsOf(const SnapshotDataRequest& body) {
    std::vector<std::string> guids;
    for (const auto& rsd : body.rsds()) {
        guids.push_back(rsd.requestguid());
    }
    return guids;
}

// A call graph of a root with two frames, one of them looping.
pb::DotnetTransactionSnapshotDataWrapper callGraph() {
    pb::DotnetTransactionSnapshotDataWrapper wrapper;
    auto& graph = *wrapper.mutable_cgwrapper();
    auto* root = graph.add_callelementwrappers();
    root->mutable_callelement()->set_type("UNDEFINED");
    root->mutable_callelement()->set_methodname("root");
    // The elements form a flat list with the root first, so this count is what ties the two frames
    // after it to the root.
    root->set_numofchildren(2);
    for (const char* method : {"load", "save"}) {
        auto* frame = graph.add_callelementwrappers();
        frame->mutable_callelement()->set_type("CPP");
        frame->mutable_callelement()->set_methodname(method);
        frame->mutable_callelement()->set_timespentinmillisec(12);
        // The frames have nothing below them, and carry -1 here rather than 0.
        frame->set_numofchildren(-1);
    }
    // Index 2 is "save": the root was added first as 0 and "load" second as 1.
    graph.mutable_callelementwrappers(2)->mutable_callelement()->set_loop(true);
    graph.mutable_callelementwrappers(2)->mutable_callelement()->set_loopcount(3);
    return wrapper;
}

class SnapshotData : public TimedSenderOverLoopback<SnapshotDataRequest> {
protected:
    SnapshotData()
        : TimedSenderOverLoopback(&agent::AppAgent::processAndSendSnapshots,
                                  &agent::http::AppAgentControllerSession::snapshotDataSlot) {
        state->agentIdentity->nodeId = 15;
        state->session->accountKey = "account-key";
    }

    // Queues one segment under the given guid. Without a graph the segment is queued with no
    // snapshot data from here, which is enough for tests that look at order alone.
    void queue(const std::string& guid, const pb::DotnetTransactionSnapshotDataWrapper* graph = nullptr) {
        auto rsd = std::make_unique<pb::RequestSegmentData>();
        rsd->set_requestguid(guid);
        if (graph != nullptr) {
            // Compression writes into the segment, so it has to happen before the move below gives
            // the segment to the queue.
            state->snapshotManager->compressSnapshotData(*rsd, *graph);
        }
        agent::SnapshotDiagnostics none;
        state->snapshotManager->queueSnapshot(std::move(rsd), none, false, false, false);
    }
};

// Follows a whole round: three queued segments leave in a single body, the queue is empty and the
// slot free afterwards, and the answer's timestamp reaches the delegate as a skew.
TEST_F(SnapshotData, SenderUploadsTheQueueMostRecentFirstForTheNodeAndTakesTheControllersClock) {
    enable();
    queue("A");
    queue("B");
    queue("C");
    controller.respond(kSnapshotPath, snapshotAnswer());

    const SnapshotDataRequest body = send();

    EXPECT_EQ(controller.requests().back().method, "POST");
    EXPECT_EQ(controller.requests().back().path(), kSnapshotPath);
    EXPECT_EQ(controller.requests().back().header("content-type"), "application/x-protobuf");
    // Queued as A, B, C and sent as C, B, A: the newest segment comes first.
    EXPECT_EQ(guidsOf(body), (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(body.accountkey(), "account-key");
    EXPECT_EQ(body.nodeid(), 15);
    // Only the presence of the field is checked here, not its value.
    EXPECT_TRUE(body.has_skewadjustedtimestamp());
    EXPECT_EQ(body.psds_size(), 0);
    EXPECT_EQ(state->snapshotManager->queuedSnapshotCount(), 0u);
    EXPECT_FALSE(inFlight());
    // Comparing the whole vector also proves that the skew was reported exactly once.
    EXPECT_EQ(parts.delegate.skews, std::vector<std::int64_t>{kSnapshotSkew});
    EXPECT_EQ(log->count("Scheduling new snapshot data request"), 1u);
    EXPECT_TRUE(log->contains("Snapshot data request:\n{"));
}

// Takes the graph through compression, upload and decompression, then compares it with the one
// that went in.
TEST_F(SnapshotData, UploadedCallGraphIsAGzipOfTheWrapperOfItsOriginalLength) {
    enable();
    const pb::DotnetTransactionSnapshotDataWrapper graph = callGraph();
    queue("graph", &graph);
    controller.respond(kSnapshotPath, snapshotAnswer());

    const SnapshotDataRequest body = send();

    ASSERT_EQ(body.rsds_size(), 1);
    const pb::TransactionSnapshotData& data = body.rsds(0).snapshotdata();
    EXPECT_TRUE(data.iscompressed());
    // The graph travels in the compressed bytes alone; the plain field must stay unset.
    EXPECT_FALSE(data.has_callgraph());
    // The gzip magic, deflate, and a header without name or time.
    ASSERT_GE(data.compresseddata().size(), 10u);
    // The explicit length 3 makes this a comparison of exactly three bytes, independent of any
    // terminator.
    EXPECT_EQ(data.compresseddata().substr(0, 3), std::string("\x1f\x8b\x08", 3));
    // Bytes 4 to 7 of a gzip header are its modification time, and zero there means that no time
    // is given.
    EXPECT_EQ(data.compresseddata().substr(4, 4), std::string(4, '\0'));
    const std::string original = gunzip(data.compresseddata());
    // The original length is the size before compression, so it must match what gunzip gives back.
    EXPECT_EQ(original.size(), static_cast<std::size_t>(data.originallength()));
    pb::DotnetTransactionSnapshotDataWrapper parsed;
    ASSERT_TRUE(parsed.ParseFromString(original));
    // Compares the messages field by field, so the loop marks on "save" and the child counts must
    // have survived as well.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, graph));
}

// An empty wrapper serializes to zero bytes. The result must still be a complete gzip stream that
// unpacks to an empty string, with an original length of 0. Nothing is sent here; the manager is
// called directly.
TEST_F(SnapshotData, AnEmptyCallGraphStillGivesAGzipStream) {
    auto rsd = std::make_unique<pb::RequestSegmentData>();
    state->snapshotManager->compressSnapshotData(*rsd, pb::DotnetTransactionSnapshotDataWrapper());
    EXPECT_TRUE(rsd->snapshotdata().iscompressed());
    EXPECT_EQ(rsd->snapshotdata().originallength(), 0);
    EXPECT_EQ(gunzip(rsd->snapshotdata().compresseddata()), "");
}

// No segment is queued, so the process snapshot by itself must be reason enough for the timed
// action to send.
TEST_F(SnapshotData, AProcessSnapshotAloneIsUploaded) {
    enable();
    auto processSnapshot = std::make_unique<pb::ProcessSnapshotData>();
    processSnapshot->mutable_processsnapshotdatasummary()->set_requestguid("process");
    state->snapshotManager->addProcessSnapshot(std::move(processSnapshot));
    controller.respond(kSnapshotPath, snapshotAnswer());

    const SnapshotDataRequest body = send();

    EXPECT_EQ(body.rsds_size(), 0);
    ASSERT_EQ(body.psds_size(), 1);
    const auto& summary = body.psds(0).processsnapshotdatasummary();
    EXPECT_EQ(summary.requestguid(), "process");
    // The test set nothing but the guid, so this -1 and the summary text below were filled in by
    // the agent's code.
    EXPECT_EQ(summary.snapshotrequestid(), -1);
    // A result of 0 from rfind with start position 0 means "starts with"; the rest of the text is
    // left open.
    EXPECT_EQ(summary.summary().rfind("Triggered by snapshot request at: ", 0), 0u);
}

}  // namespace
}  // namespace test
}  // namespace vln
