// Through the C interface against the controller stand-in: an application's errors as
// diagnostic data registered with the controller and counted under their id, the call graph's
// element limit, and a snapshot's exit calls once their backend has its id.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentMetricData.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "AppAgentSnapshotData.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
#include "tests/sdk/PollingWholeAgentFixture.h"
#include "tests/support/Gate.h"
#include "tests/support/Gunzip.h"
#include "tests/support/LiveHeap.h"
#include "tests/support/MetricPathRegistrar.h"
#include "velanor.h"

namespace vln {
namespace {

using namespace test;
using namespace std::chrono_literals;
using velanor::pb::Agent::Objects::RegistrationRequest;
using velanor::pb::Agent::Objects::RegistrationResponse;

constexpr std::int64_t kErrorId = 321;
constexpr char kErrorMetricPath[] = "BTM|Application Diagnostic Data|Error:321|Errors per Minute";
// A request of the calling tier's transaction 7 with its own GUID that asks for a snapshot, with
// one frame of the application.
void snapshotWithAFrame(const std::string& guid) {
    const std::string header = "appId=11*btid=7*guid=" + guid;
    vln_bt_handle bt = vln_bt_begin("Checkout", header.c_str());
    ASSERT_EQ(vln_bt_enable_snapshot(bt), 1);
    vln_frame_handle frame = vln_frame_begin(bt, VLN_FRAME_TYPE_CPP, "Cart", "total", "cart.cpp", 12);
    vln_frame_end(bt, frame);
    vln_bt_end(bt);
}

// A controller that registers every error it is sent under one id, and every metric path.
class RegisteringDiagnostics {
public:
    explicit RegisteringDiagnostics(ControllerStandIn& standIn) {
        standIn.respondWith(kObjectsRegistrationPath,
                            [](const RecordedRequest& request) { return registerErrors(request); });
        standIn.respondWith(kMetricRegistrationPath,
                            [this](const RecordedRequest& request) { return metrics.registerMetrics(request); });
    }

    MetricPathRegistrar metrics;

private:
    static StandInResponse registerErrors(const RecordedRequest& request) {
        RegistrationRequest body;
        RegistrationResponse answer;
        answer.set_issuccess(true);
        if (request.parseBody(body) && body.addstoregister_size() > 0) {
            auto* group = answer.add_applicationdiagnosticdatagroups();
            group->set_type(velanor::pb::Agent::Objects::ERROR);
            for (const auto& add : body.addstoregister()) {
                auto* registered = group->add_applicationdiagnosticdatas();
                registered->set_name(add.key());
                registered->set_id(kErrorId);
            }
        }
        return StandInResponse::protobuf(answer);
    }
};

class SnapshotDiagnosticsWholeAgentTest : public PollingWholeAgentTest {
protected:
    void SetUp() override {
        PollingWholeAgentTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(start());
        vln_backend_declare("DB", "orders-db");
        vln_backend_set_identifying_property("orders-db", "HOST", "db1");
        ASSERT_EQ(vln_backend_add("orders-db"), 0);
    }

    static void failingRequest() {
        vln_bt_handle bt = vln_bt_begin("Checkout", nullptr);
        ASSERT_NE(bt, nullptr);
        vln_bt_add_error(bt, VLN_LEVEL_ERROR, "order not found", 1);
        vln_bt_end(bt);
    }

    // The keys of the diagnostics the objects registrations carried, each an error.
    std::vector<std::string> errorKeysSentForRegistration() const {
        std::vector<std::string> keys;
        for (const RegistrationRequest& registration : objectsRegistrationsFrom(0)) {
            for (const auto& add : registration.addstoregister()) {
                EXPECT_EQ(add.diagnostictype(), "ERROR");
                keys.push_back(add.key());
            }
        }
        return keys;
    }

    // Makes the answer the node's registration that knows the transaction "Checkout" with id 7
    // for this tier; returns the transaction's configuration in it.
    static com::orrisant::ee::dto::pb::BTConfiguration& knowingCheckout(
        velanor::pb::Agent::AgentConfigResponse& answer) {
        answer = registrationAnswer();
        auto* known = answer.add_businesstransactions();
        known->set_internalname("Checkout");
        known->set_entrypointtype("WEB");
        known->set_componentid(22);
        known->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(7);
        auto* entry = answer.mutable_btconfigurations()->add_configurations();
        entry->set_btid(7);
        return *entry->mutable_configuration();
    }

    // The next poll's answer knows the transaction "Checkout" for this tier and gives it a slow
    // threshold of 1 s and a very slow one of 5 s.
    void pollGivingCheckoutSlowThresholds() {
        velanor::pb::Agent::AgentConfigResponse configured;
        auto* thresholds = knowingCheckout(configured).mutable_requestthresholds();
        thresholds->mutable_startingnodeslowthreshold()->set_evaluationtype("STATIC");
        thresholds->mutable_startingnodeslowthreshold()->set_staticthresholdinmillis(1000);
        thresholds->mutable_startingnodeextremelyslowthreshold()->set_evaluationtype("STATIC");
        thresholds->mutable_startingnodeextremelyslowthreshold()->set_staticthresholdinmillis(5000);
        poll(configured);
    }

    // The snapshots of the uploads from the request index on.
    std::vector<com::orrisant::ee::dto::pb::RequestSegmentData> snapshotsFrom(std::size_t first) const {
        std::vector<com::orrisant::ee::dto::pb::RequestSegmentData> snapshots;
        for (const RecordedRequest& request : requestsFrom(first)) {
            velanor::pb::Agent::SnapshotDataRequest body;
            if (request.path() == kSnapshotDataPath && request.parseBody(body)) {
                snapshots.insert(snapshots.end(), body.rsds().begin(), body.rsds().end());
            }
        }
        return snapshots;
    }
};

TEST_F(SnapshotDiagnosticsWholeAgentTest, AnApplicationsErrorIsRegisteredAndItsOccurrencesUploadUnderItsId) {
    RegisteringDiagnostics controller(standIn_);
    failingRequest();
    // The objects registration at 5 s carries the error; its answer gives it its id.
    ASSERT_TRUE(passTo(6s));
    const std::vector<std::string> keys = errorKeysSentForRegistration();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].rfind("C++ Error", 0), 0u) << keys[0];

    // An occurrence once the error has its id asks for its metric, registered at 10 s.
    failingRequest();
    ASSERT_TRUE(passTo(11s));
    const std::int64_t metricId = controller.metrics.idOf(kErrorMetricPath);
    ASSERT_NE(metricId, 0) << "the errors-per-minute metric of error 321 was not registered";

    failingRequest();
    const std::size_t before = standIn_.requestCount();
    ASSERT_TRUE(passTo(kFirstRollup + 1s));
    std::optional<velanor::pb::Agent::Metric> uploaded;
    for (const RecordedRequest& request : requestsFrom(before)) {
        if (auto metric = uploadedMetric(request, metricId)) {
            uploaded = metric;
        }
    }
    ASSERT_TRUE(uploaded.has_value());
    // The occurrences since the error has its id; the one before it is not sent.
    EXPECT_EQ(uploaded->sum(), 2);
}

TEST_F(SnapshotDiagnosticsWholeAgentTest, TheCallGraphHoldsTheRootAnd4999FramesAndDropsTheNext) {
    vln_bt_handle bt = vln_bt_begin("Checkout", kCallerHeader);
    ASSERT_NE(bt, nullptr);
    ASSERT_EQ(vln_bt_enable_snapshot(bt), 1);
    // Lines differ, so that no two neighbours fold into one looping frame.
    for (int line = 1; line <= 4999; ++line) {
        vln_frame_handle frame = vln_frame_begin(bt, VLN_FRAME_TYPE_CPP, "Cart", "total", "cart.cpp", line);
        ASSERT_NE(frame, nullptr) << line;
        vln_frame_end(bt, frame);
    }
    EXPECT_EQ(agentLog_->count("Call graph size has reached limit"), 0u);
    EXPECT_EQ(vln_frame_begin(bt, VLN_FRAME_TYPE_CPP, "Cart", "total", "cart.cpp", 5000), nullptr);
    EXPECT_EQ(agentLog_->count("Call graph size has reached limit 5000. Dropping frame."), 1u);
    vln_bt_end(bt);

    const std::size_t before = standIn_.requestCount();
    ASSERT_TRUE(passTo(6s));
    const auto snapshots = snapshotsFrom(before);
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_TRUE(snapshots[0].hasdeepdivedata());
    EXPECT_TRUE(snapshots[0].snapshotdata().iscompressed());
}

TEST_F(SnapshotDiagnosticsWholeAgentTest, ASnapshotShowsItsExitCallOnlyOnceItsBackendHasAnId) {
    const auto snapshotWithOneCall = [this] {
        vln_bt_handle bt = vln_bt_begin("Checkout", kCallerHeader);
        EXPECT_EQ(vln_bt_enable_snapshot(bt), 1);
        vln_exitcall_handle call = vln_exitcall_begin(bt, "orders-db");
        vln_exitcall_set_details(call, "SELECT * FROM ORDERS");
        vln_exitcall_end(call);
        vln_bt_end(bt);
        const std::size_t before = standIn_.requestCount();
        EXPECT_TRUE(passTo(minutes_ + 10s));
        const auto snapshots = snapshotsFrom(before);
        EXPECT_EQ(snapshots.size(), 1u);
        return snapshots.empty() ? com::orrisant::ee::dto::pb::RequestSegmentData() : snapshots[0];
    };
    EXPECT_EQ(snapshotWithOneCall().snapshotexitcalls_size(), 0) << "its backend has no id";

    velanor::pb::Agent::AgentConfigResponse resolved = registrationAnswer();
    auto* info = resolved.add_resolvedbackends();
    info->set_backendid(41);
    auto* identity = info->mutable_noderesolutioninfo();
    identity->set_exitpointtype("DB");
    identity->set_exitpointsubtype("DB");
    auto* host = identity->add_properties();
    host->set_name("HOST");
    host->set_value("db1");
    poll(resolved);

    const auto snapshot = snapshotWithOneCall();
    ASSERT_EQ(snapshot.snapshotexitcalls_size(), 1);
    EXPECT_EQ(snapshot.snapshotexitcalls(0).type(), "DB");
    // As the statement normaliser writes it.
    EXPECT_EQ(snapshot.snapshotexitcalls(0).detailstring(), "select * from orders");
}

TEST_F(SnapshotDiagnosticsWholeAgentTest, TheCallGraphGoesAsAGzipOfItsWrapperWithCppFramesFromController21_5_0) {
    const auto graphOfTheNextUpload = [this](const std::string& guid) {
        snapshotWithAFrame(guid);
        const std::size_t before = standIn_.requestCount();
        EXPECT_TRUE(passTo(minutes_ + 10s));
        const auto snapshots = snapshotsFrom(before);
        com::orrisant::ee::dto::pb::DotnetTransactionSnapshotDataWrapper wrapper;
        if (snapshots.size() != 1) {
            ADD_FAILURE() << snapshots.size() << " snapshots uploaded";
            return wrapper;
        }
        const auto& data = snapshots[0].snapshotdata();
        EXPECT_TRUE(data.iscompressed());
        const std::string original = gunzip(data.compresseddata());
        EXPECT_EQ(original.size(), static_cast<std::size_t>(data.originallength()));
        EXPECT_TRUE(wrapper.ParseFromString(original));
        return wrapper;
    };
    // Breadth first, the root first, each with its number of children, -1 for none.
    const auto expectRootAndFrame = [](const com::orrisant::ee::dto::pb::DotnetTransactionSnapshotDataWrapper& wrapper,
                                       const std::string& frameType) {
        const auto& elements = wrapper.cgwrapper().callelementwrappers();
        ASSERT_EQ(elements.size(), 2);
        const auto& root = elements[0].callelement();
        EXPECT_EQ(root.type(), "UNDEFINED");
        EXPECT_EQ(root.classname(), "root");
        EXPECT_EQ(root.methodname(), "root");
        EXPECT_EQ(root.linenumber(), 0);
        EXPECT_EQ(elements[0].numofchildren(), 1);
        const auto& frame = elements[1].callelement();
        EXPECT_EQ(frame.type(), frameType);
        EXPECT_EQ(frame.classname(), "Cart");
        EXPECT_EQ(frame.methodname(), "total");
        ASSERT_EQ(frame.names_size(), 1);
        EXPECT_EQ(frame.names(0), "cart.cpp");
        EXPECT_EQ(frame.linenumber(), 12);
        EXPECT_EQ(elements[1].numofchildren(), -1);
    };
    expectRootAndFrame(graphOfTheNextUpload("g1"), "UNDEFINED");

    velanor::pb::Agent::AgentConfigResponse newer = registrationAnswer();
    newer.set_controllerversion("21-5-0-0");
    poll(newer);
    expectRootAndFrame(graphOfTheNextUpload("g2"), "CPP");
}

TEST_F(SnapshotDiagnosticsWholeAgentTest, SnapshotsQueuedBetweenTwoUploadsGoMostRecentFirst) {
    // The upload runs every 5 s from the agent's start: these three wait for the same one.
    ASSERT_TRUE(passTo(6s));
    for (const char* guid : {"gA", "gB", "gC"}) {
        ASSERT_NO_FATAL_FAILURE(snapshotWithAFrame(guid));
    }
    const std::size_t before = standIn_.requestCount();
    ASSERT_TRUE(passTo(11s));
    std::vector<std::string> order;
    for (const auto& snapshot : snapshotsFrom(before)) {
        order.push_back(snapshot.requestguid());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"gC", "gB", "gA"}));
}

TEST_F(SnapshotDiagnosticsWholeAgentTest, TheThirdErrorSnapshotOfATransactionInAMinuteIsRefused) {
    for (int i = 0; i < 3; ++i) {
        vln_bt_handle bt = vln_bt_begin("Checkout", kCallerHeader);
        vln_bt_add_error(bt, VLN_LEVEL_ERROR, "order not found", 1);
        vln_bt_end(bt);
    }
    EXPECT_EQ(agentLog_->count("Per bt error snapshot limit hit, curr/max 2 2"), 1u);
}

TEST_F(SnapshotDiagnosticsWholeAgentTest, AnExitCallsErrorIsSentForRegistrationAsAnError) {
    vln_bt_handle bt = vln_bt_begin("Checkout", nullptr);
    vln_exitcall_handle call = vln_exitcall_begin(bt, "orders-db");
    vln_exitcall_add_error(call, VLN_LEVEL_WARNING, "lock wait timeout", 1);
    vln_exitcall_end(call);
    vln_bt_end(bt);
    ASSERT_TRUE(passTo(6s));
    const std::vector<std::string> keys = errorKeysSentForRegistration();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].rfind("C++ Warning", 0), 0u) << keys[0];
}

TEST_F(SnapshotDiagnosticsWholeAgentTest, ARequestPastItsSlowThresholdWhileRunningTakesAnInflightSlowSnapshot) {
    pollGivingCheckoutSlowThresholds();

    vln_bt_handle bt = vln_bt_begin("Checkout", nullptr);
    ASSERT_NE(bt, nullptr);
    // Past the threshold while the request still runs, on the agent's manual time; the frames
    // from then on go into the snapshot.
    time_.advance(1500ms);
    vln_frame_handle frame = vln_frame_begin(bt, VLN_FRAME_TYPE_CPP, "Cart", "total", "cart.cpp", 12);
    vln_frame_end(bt, frame);
    vln_bt_end(bt);

    const std::size_t before = standIn_.requestCount();
    ASSERT_TRUE(passTo(minutes_ + 10s));
    const auto snapshots = snapshotsFrom(before);
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].businesstransactionid(), 7);
    EXPECT_EQ(snapshots[0].deepdivepolicy(), "INFLIGHT_SLOW_SESSION");
    EXPECT_TRUE(snapshots[0].delayeddeepdive());
    EXPECT_EQ(snapshots[0].userexperience(), "SLOW");
    EXPECT_EQ(snapshots[0].timetakeninmillisecs(), 1500);
    EXPECT_TRUE(snapshots[0].hasdeepdivedata());
}

// A slow-request firing is held at its start, with the request it took, while term runs: the
// firing, the request and with it the agent's state outlive the agent. Term lets the firing go on
// once it waits for it; a term that does not wait returns first, and the firing then goes on
// into the freed logger and delegate, which AddressSanitizer reports.
TEST_F(SnapshotDiagnosticsWholeAgentTest, TermEndsASlowRequestFiringBeforeTheLoggerAndTheDelegateGo) {
    pollGivingCheckoutSlowThresholds();
    vln_bt_handle bt = vln_bt_begin("Checkout", nullptr);
    ASSERT_NE(bt, nullptr);

    Gate firing;
    agentLog_->onLine("starting slow snapshot for ctx ", [&firing] { firing.enterAndWait(); });
    time_.onStopWaiting([&firing] { firing.open(); });
    std::thread timers([this] { time_.advance(1500ms); });
    const bool held = firing.waitEntered(kProgressBound);
    if (held) {
        vln_sdk_term();
    }
    firing.open();
    timers.join();
    time_.onStopWaiting({});
    EXPECT_TRUE(held) << "the request did not become slow";
}

// Keeps the lines of the controller exchanges and those of INFO and above: the DEBUG lines of each
// request would grow the captured log with every request.
class ExchangesAndInfoLogger : public ExchangeLogger {
public:
    bool shouldLog(const std::string& channel, const std::string& component, agent::LogLevel level) const override {
        const bool exchange = channel == agent::HTTP_CHANNEL || channel == agent::PROTOBUF_CHANNEL;
        return (exchange || level >= agent::LogLevel::INFO) && ExchangeLogger::shouldLog(channel, component, level);
    }
};

class SlowThresholdHeapWholeAgentTest : public SnapshotDiagnosticsWholeAgentTest {
protected:
    std::unique_ptr<WaitingLogger> makeAgentLogger() override {
        auto logger = std::make_unique<ExchangesAndInfoLogger>();
        exchanges_ = logger.get();
        return logger;
    }
};

// Requests that end before their slow threshold leave nothing behind in the agent: four threads
// calling without pause keep the heap where their first requests left it. No time passes, so no
// deadline of theirs ever comes.
TEST_F(SlowThresholdHeapWholeAgentTest, RequestsEndingBeforeTheirSlowThresholdKeepTheHeapFlatOnFourThreads) {
    pollGivingCheckoutSlowThresholds();

    constexpr int kThreads = 4;
    const auto callOnFourThreads = [](int calls) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([calls] {
                for (int n = 0; n < calls; ++n) {
                    vln_bt_end(vln_bt_begin("Checkout", nullptr));
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    };
    // The first requests make what every later one reuses: the threads' stripes and kept blocks.
    callOnFourThreads(2000);
    const long long settled = liveHeapBytes();
    // A watch that kept each of these until its deadline, with the block of its shared counts,
    // would grow by 4 MB.
    callOnFourThreads(20000);
    EXPECT_LT(liveHeapBytes() - settled, 1024 * 1024);
}

TEST_F(SnapshotDiagnosticsWholeAgentTest, APolicyOfASnapshotEveryTwoMinutesTakesOnePerTwoMinutesOfTraffic) {
    // The controller knows the transaction for this tier and asks for a snapshot of it every two
    // minutes.
    velanor::pb::Agent::AgentConfigResponse configured;
    auto* policy = knowingCheckout(configured).mutable_policy();
    policy->set_collectsnapshotforeverynminutesenabled(true);
    policy->set_minutefrequency(2);
    poll(configured);
    ASSERT_TRUE(agentLog_->waitFor("BT Checkout will now use snapshot policy: "));

    // A request every ten seconds from 1:05 to 7:05. The minute's tick runs on every whole
    // minute since the agent was switched on and counts only transactions in use, so the count
    // starts with the tick at 2:00 and the first request after every second tick takes one.
    const std::size_t before = standIn_.requestCount();
    std::vector<std::chrono::seconds> snapshotting;
    for (std::chrono::seconds at = 65s; at <= 7min + 5s; at += 10s) {
        ASSERT_TRUE(passTo(at));
        vln_bt_handle bt = vln_bt_begin("Checkout", nullptr);
        ASSERT_NE(bt, nullptr);
        if (vln_bt_is_snapshotting(bt) != 0) {
            snapshotting.push_back(at);
        }
        vln_bt_end(bt);
    }
    ASSERT_TRUE(passTo(7min + 15s));

    EXPECT_EQ(snapshotting, (std::vector<std::chrono::seconds>{185s, 305s, 425s}));
    const auto snapshots = snapshotsFrom(before);
    ASSERT_EQ(snapshots.size(), 3u);
    for (const auto& snapshot : snapshots) {
        EXPECT_EQ(snapshot.businesstransactionid(), 7);
        EXPECT_EQ(snapshot.deepdivepolicy(), "TIME_SAMPLING");
        EXPECT_EQ(snapshot.summary(), "Scheduled Snapshots: one every 2 minutes");
    }
}

TEST_F(SnapshotDiagnosticsWholeAgentTest, ACallGraphTheApplicationBuiltReachesTheUploadBreadthFirstWithItsExitCall) {
    vln_bt_handle bt = vln_bt_begin("Checkout", kCallerHeader);
    ASSERT_EQ(vln_bt_enable_snapshot(bt), 1);
    vln_exitcall_handle call = vln_exitcall_begin(bt, "orders-db");
    vln_exitcall_end(call);
    {
        sdk::CallGraph tree(bt, "Shop", "R", "shop.cpp", 1, 40, VLN_FRAME_TYPE_CPP);
        sdk::CallGraphElement& a = tree.root().add_child("Shop", "A", "a.cpp", 10, 30, VLN_FRAME_TYPE_CPP);
        a.add_child("Shop", "A1", "a1.cpp", 11, 5, VLN_FRAME_TYPE_CPP).add_exit_call(call, 3);
        tree.root().add_child("Shop", "B", "b.cpp", 20, 0, VLN_FRAME_TYPE_CPP);
        ASSERT_EQ(vln_callgraph_add_to_snapshot(&tree), 1);
    }
    vln_bt_end(bt);

    const std::size_t before = standIn_.requestCount();
    ASSERT_TRUE(passTo(10s));
    const auto snapshots = snapshotsFrom(before);
    ASSERT_EQ(snapshots.size(), 1u);
    const std::string original = gunzip(snapshots[0].snapshotdata().compresseddata());
    com::orrisant::ee::dto::pb::DotnetTransactionSnapshotDataWrapper wrapper;
    ASSERT_TRUE(wrapper.ParseFromString(original));
    struct Expected {
        const char* method;
        int children;
        int timeSpent;
    };
    // The transaction's root, then the graph level by level.
    const Expected expected[] = {{"root", 1, -1}, {"R", 2, 40}, {"A", 1, 30}, {"B", -1, 0}, {"A1", -1, 5}};
    const auto& elements = wrapper.cgwrapper().callelementwrappers();
    ASSERT_EQ(elements.size(), 5);
    for (int i = 0; i < elements.size(); ++i) {
        EXPECT_EQ(elements[i].callelement().methodname(), expected[i].method) << i;
        EXPECT_EQ(elements[i].numofchildren(), expected[i].children) << i;
        if (expected[i].timeSpent >= 0) {
            EXPECT_EQ(elements[i].callelement().timespentinmillisec(), expected[i].timeSpent) << i;
        }
    }
    ASSERT_EQ(elements[4].callelement().exitcalls_size(), 1);
    EXPECT_EQ(elements[4].callelement().exitcalls(0).timetakeninmillis(), 3);
    EXPECT_EQ(elements[1].callelement().exitcalls_size(), 0);
}

}  // namespace
}  // namespace vln
