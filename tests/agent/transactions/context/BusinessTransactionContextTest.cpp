/*
 * Drives single requests through construction, assignment of a transaction, start, errors,
 * snapshots, exit calls and stop, and checks what they leave in their own state, in the log and in
 * the metric containers. The fixture owns one agent state with a capturing log and a clock moved
 * by hand, and its helpers build a request in steps: a header makes the context, setBt ties it to
 * a transaction, start opens it. Settings go into the state before the request they are meant for.
 * Log and registry counts outlast a request, so tests with several cases clear the one or subtract
 * earlier values from the other.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TransactionMonitor.pb.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/core/AppAgentState.h"
#include "agent/metrics/AppAgentMetrics.h"
#include "agent/metrics/MetricContainer.h"
#include "agent/snapshots/ErrorRegistry.h"
#include "agent/snapshots/SensitiveDataFilterManager.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/context/ExitCall.h"
#include "agent/transactions/registry/BusinessTransactionFactory.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"
#include "tests/support/DataGathererRecords.h"
#include "tests/support/RegistryHandover.h"
#include "tests/support/TestAppAgentState.h"
#include "tests/support/TextOf.h"
#include "tests/support/TransactionRecords.h"

namespace vln {
namespace agent {
namespace {

using namespace std::chrono_literals;
using test::addressOf;
using test::TestAppAgentState;

constexpr std::int64_t kOwnApplication = 10;
constexpr std::int64_t kTransactionId = 7;
// The application id equals the one the fixture gives the agent and the transaction id equals the
// one of its records, so a request with this header continues a request of the agent's own
// application under the GUID g1.
const char* const kOwnHeader = "appId=10*btid=7*guid=g1";

// Gives each test a fresh agent state with known application, account and controller identity. Its
// helpers differ in how far they take a request: context() stops after construction, started()
// also assigns a transaction and starts it, so tests of the early states can use the former.
class BusinessTransactionContextTest : public ::testing::Test {
protected:
    BusinessTransactionContextTest() {
        state->agentIdentity->applicationId = kOwnApplication;
        state->agentIdentity->accountGUID = agent::SharedText("acct1");
        state->agentIdentity->controllerGUID = agent::SharedText("ctrl1");
    }

    test::CapturingLogger& log() { return state->capturedLog(); }
    // Moves the state's own clock, so durations in the tests are exact and no test has to sleep.
    void advance(std::chrono::milliseconds step) { state->time().advance(step); }
    std::int64_t now() const { return state->clock.wallMillis(); }

    std::unique_ptr<CorrelationHeader> header(const std::string& text) {
        return std::make_unique<CorrelationHeader>(text, TestAppAgentState::kTierId, state->logger);
    }
    // The request has neither a transaction nor a start yet. Settings that are read during
    // construction must be in the state before this is called.
    std::shared_ptr<BusinessTransactionContext> context(const std::string& text = "") {
        return test::withRegistrySettings(std::make_shared<BusinessTransactionContext>(header(text), state, "Unknown"));
    }
    // Makes a new object at each call, always with transaction id 7. Two calls therefore give
    // different pointers with equal ids, so a test that wants to look at the counts of a
    // transaction has to keep the one it passed on.
    std::shared_ptr<BusinessTransaction> transaction(const std::string& name = "Checkout") {
        return std::make_shared<BusinessTransaction>(*state, test::registeredRecord(name, "WEB", kTransactionId),
                                                     false);
    }
    // A started request of the transaction.
    std::shared_ptr<BusinessTransactionContext> started(const std::string& text = "",
                                                        std::shared_ptr<BusinessTransaction> bt = nullptr) {
        auto made = context(text);
        // Without a given transaction a fresh one is used, which the caller can reach only through
        // the request.
        made->setBt(bt ? bt : transaction(), {});
        made->start();
        return made;
    }
    static ExitCall& addInProcessExitCall(BusinessTransactionContext& owner, std::int64_t addId = -1) {
        auto exitCall = std::make_unique<ExitCall>(ASYNC_IN_PROCESS, owner, addId);
        // The reference is taken before the pointer is moved away. The move hands over ownership
        // but leaves the object where it is, so the reference stays valid for as long as the owner
        // keeps the exit call.
        ExitCall& added = *exitCall;
        owner.addExitCall(std::move(exitCall));
        return added;
    }
    // Sends a single name and value the way a node property update arrives. Tests call it ahead of
    // the request whose limits it is to change.
    void setProperty(const std::string& name, const std::string& value) {
        com::orrisant::ee::dto::pb::NodeProperties update;
        auto* pair = update.add_namevaluepairs();
        pair->set_name(name);
        pair->set_value(value);
        state->nodePropertiesManager->updateNodeProperties(update);
    }
    // A count of this minute (calls or errors) of every container with data: the registry's
    // summaries and the transaction's own, by metric path prefix.
    std::map<std::string, std::int64_t> countPerContainer(const BusinessTransaction& bt,
                                                          std::int64_t (metrics::AppAgentMetrics::*count)()
                                                              const = &metrics::AppAgentMetrics::callsPerMin) const {
        // The containers are borrowed from the registry and the transaction. They are read within
        // this call and not kept.
        std::list<metrics::MetricContainer*> containers;
        state->businessTransactionRegistry->collectMetricContainers(containers);
        bt.collectMetricContainers(containers);
        std::map<std::string, std::int64_t> counts;
        for (metrics::MetricContainer* container : containers) {
            // Containers of other types are passed over, as they have no such count.
            if (auto* summary = dynamic_cast<metrics::AppAgentMetrics*>(container)) {
                // Adding instead of assigning sums up containers that share a path prefix. The
                // member pointer chooses between calls and errors with the same loop.
                counts[summary->generateMetricNamePrefix()] += (summary->*count)();
            }
        }
        return counts;
    }
    // The root frame, reached as the parent of a frame opened for the purpose.
    static const CallGraphElement* rootOf(BusinessTransactionContext& request) {
        // Frames are recorded only while a snapshot runs, so this has the side effect that the
        // request has one afterwards. Tests that check for the absence of a snapshot cannot use
        // this helper before doing so.
        request.setNeedSnapshot();
        const std::shared_ptr<CallGraphElement> frame =
            request.beginCallGraphFrame(FrameType::UNDEFINED, "C", "m", "f.cpp", 1);
        if (!frame) {
            return nullptr;
        }
        // The parent is read while the frame is open. Closing the frame afterwards makes the root
        // the innermost frame again, so the graph is left ready for the test's own frames.
        const CallGraphElement* root = frame->parent();
        request.endCallGraphFrame(*frame, 0);
        return root;
    }

    std::shared_ptr<TestAppAgentState> state = std::make_shared<TestAppAgentState>();
};

// The GUID of the header is used only if the header names application 10, the agent's own. For
// another application it goes into the upstream information instead, and the request gets a new
// GUID. That information also needs a transaction, by id or by name: application 11 with nothing
// but a GUID yields none.
TEST_F(BusinessTransactionContextTest, ConstructionTakesTheRequestGuidOnlyFromItsOwnApplication) {
    struct Case {
        const char* what;
        std::string header;
        // Only a request without a header is an originating one. A disabled header still counts as
        // a header, so that case expects false.
        bool originating;
        // Empty: a new GUID.
        std::string guid;
        std::optional<BusinessTransactionContext::UpstreamAppInfo> upstream;
    };
    const std::vector<Case> cases = {
        {"no header", "", true, "", std::nullopt},
        {"own application with guid", kOwnHeader, false, "g1", std::nullopt},
        {"own application without guid", "appId=10*btid=7", false, "", std::nullopt},
        {"own application with empty guid", "appId=10*btid=7*guid=", false, "", std::nullopt},
        {"another application", "appId=11*btid=7*guid=g1*exitguid=3|2", false, "",
         BusinessTransactionContext::UpstreamAppInfo{11, "3|2", "g1"}},
        {"another application, by name", "appId=11*btname=Pay*bttype=WEB*guid=g1", false, "",
         BusinessTransactionContext::UpstreamAppInfo{11, "", "g1"}},
        {"another application, no transaction", "appId=11*guid=g1", false, "", std::nullopt},
        {"disabled", "notxdetect=true*appId=10*btid=7*guid=g1", false, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto made = context(c.header);
        EXPECT_EQ(c.originating, made->isOriginating());
        if (c.guid.empty()) {
            // 36 is the length of a GUID as text with its hyphens. A second context from the same
            // header must get another one, which shows that the value is made per request and not
            // derived from the header.
            EXPECT_EQ(36u, made->requestGuid().size()) << made->requestGuid();
            EXPECT_NE(made->requestGuid(), context(c.header)->requestGuid());
        } else {
            EXPECT_EQ(c.guid, made->requestGuid());
        }
        // Building the contexts writes log lines too. Clearing them here ties the message checked
        // below to this one query.
        log().clear();
        const BusinessTransactionContext::UpstreamAppInfo* upstream = made->getUpstreamAppInfo();
        if (c.upstream) {
            // Asserted because the following lines dereference the pointer.
            ASSERT_NE(nullptr, upstream);
            EXPECT_EQ(c.upstream->appId, upstream->appId);
            EXPECT_EQ(c.upstream->exitPointGuid, upstream->exitPointGuid);
            EXPECT_EQ(c.upstream->requestGuid, upstream->requestGuid);
        } else {
            EXPECT_EQ(nullptr, upstream);
            EXPECT_TRUE(log().contains("Informations regarding the Upstream Application were not correctly set."));
        }
    }
}

// A new request's GUID is written as text by its first reader: readers on several threads at
// once all get the one text, and it stays the request's.
TEST_F(BusinessTransactionContextTest, FirstReadersOfANewRequestsGuidOnSeveralThreadsShareOneText) {
    const auto made = context();
    constexpr int kThreads = 4;
    std::vector<std::string> read(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value, since the loop goes on changing it while the thread
        // runs. Each thread writes its own element of the vector, so the test itself adds no data
        // race to the one it looks for.
        threads.emplace_back([&made, &read, t] { read[t] = made->requestGuid(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(36u, read[0].size()) << read[0];
    for (const std::string& text : read) {
        EXPECT_EQ(read[0], text);
    }
    // A read after the threads have ended returns the same text, so no late writer replaced it.
    EXPECT_EQ(read[0], made->requestGuid());
}

// The first context is kept in a variable because its address is part of the expected line. The
// second is gone at the end of its statement, so only the start of its line is compared.
TEST_F(BusinessTransactionContextTest, AnOriginatingOrDisabledHeaderIsLogged) {
    const auto originating = context();
    EXPECT_TRUE(
        log().contains("found a originating correlation header for transaction " + addressOf(originating.get())));
    context("notxdetect=true");
    EXPECT_TRUE(log().contains("found a disabled correlation header for transaction "));
}

// The second call to setBt has to be refused as a whole: transaction, upstream chain and slow
// threshold all stay those of the first call. The refusal is logged with the printed form of the
// request, which still names the first transaction.
TEST_F(BusinessTransactionContextTest, SecondTransactionIsRefused) {
    const auto made = context(kOwnHeader);
    const auto first = transaction("First");
    const std::vector<UpstreamCallChainLink> chain = {{"20", "30", "HTTP", {}}};
    made->setBt(first, chain);
    // The first assignment leaves the header's transaction id and GUID as they came in.
    EXPECT_EQ("7", made->correlationHeader().getSubHeader(CorrelationHeader::BUSINESS_TRANSACTION_ID));
    EXPECT_EQ("g1", made->correlationHeader().getSubHeader(CorrelationHeader::REQUEST_GUID));

    // Differs from the first chain in every part, so a partial overwrite would show up in the
    // comparison below.
    made->setBt(transaction("Second"), {{"21", "31", "DB", {5}}});
    EXPECT_EQ(first, made->businessTransaction());
    EXPECT_EQ(chain, made->upstreamCallChain());
    EXPECT_EQ(first->slowThreshold(), made->getBtSlowThreshold());
    std::ostringstream printed;
    printed << *made;
    EXPECT_TRUE(log().contains("Business transaction already set for " + printed.str()));
    EXPECT_NE(std::string::npos, printed.str().find(" (bt=WEB:First)"));
}

// Printing must cope with a request that has no transaction yet, as log lines may be written
// before one is assigned.
TEST_F(BusinessTransactionContextTest, PrintsWithoutTransaction) {
    const auto made = context();
    std::ostringstream printed;
    printed << *made;
    std::ostringstream expected;
    expected << " id: " << static_cast<const void*>(made.get()) << " (No assigned BT)";
    EXPECT_EQ(expected.str(), printed.str());
}

TEST_F(BusinessTransactionContextTest, DevelopmentModeStaysOffWhileTheRegistryHasItOff) {
    // The header asks for development mode, but the registry was not told to allow it, and the
    // request's own wish does not count without that.
    const auto made = context("appId=10*btid=7*devmodeenabled=true");
    made->setBt(transaction(), {});
    EXPECT_FALSE(made->devMode());
}

// The registry's development mode as the request is made lets the request's own apply: the
// transaction's for an originating request, the header's for a continuing one. A request in
// development mode takes its snapshot beyond the snapshot limits.
TEST_F(BusinessTransactionContextTest, DevelopmentModeOfTheRegistryLetsTheRequestsOwnApply) {
    // Each row sets the switch of the registry, of the header and of the transaction. In the
    // second and third rows the header and the transaction disagree, which shows that a continuing
    // request follows its header and ignores its transaction.
    struct Case {
        const char* what;
        const char* level;
        std::string header;
        bool transactionInDevMode;
        bool devMode;
    };
    const std::vector<Case> cases = {
        {"registry off, header on", "PRODUCTION", "appId=10*btid=7*devmodeenabled=true", true, false},
        {"registry on, header on", "DEVELOPMENT", "appId=10*btid=7*devmodeenabled=true", false, true},
        {"registry on, header off", "DEVELOPMENT", "appId=10*btid=7", true, false},
        {"registry on, originating, transaction on", "DEVELOPMENT", "", true, true},
        {"registry on, originating, transaction off", "DEVELOPMENT", "", false, false},
        {"registry off, originating, transaction on", "PRODUCTION", "", true, false},
    };
    // With both limits at 0 no ordinary snapshot can start. A request that has one after setBt
    // must therefore have got it through development mode, which lets the last check compare
    // hasSnapshot with the same expected value.
    setProperty("max-originating-concurrent-snapshots", "0");
    setProperty("max-continuing-concurrent-snapshots", "0");
    const std::int64_t node = state->agentIdentity->nodeId;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Has to be set before the context is made, since the registry's mode counts as it was at
        // construction.
        state->businessTransactionRegistry->updateDevMode(c.level);
        const auto bt = transaction();
        google::protobuf::RepeatedField<std::int64_t> nodes;
        if (c.transactionInDevMode) {
            // A transaction is in development mode for the nodes listed in the update. Listing
            // this node switches it on, and an empty list switches it off.
            nodes.Add(node);
        }
        bt->updateDevMode(nodes, node);
        const auto made = context(c.header);
        made->setBt(bt, {});
        EXPECT_EQ(c.devMode, made->devMode());
        EXPECT_EQ(c.devMode, made->hasSnapshot());
    }
}

TEST_F(BusinessTransactionContextTest, StartWithoutTransactionUsesTheDefaultLimitAndOpensTheRoot) {
    const auto made = context();
    made->start();
    EXPECT_EQ(BusinessTransactionContext::STARTED, made->state());
    EXPECT_EQ(now(), made->startTimeMillis());
    EXPECT_TRUE(log().contains("Using maximum call graph size (5000)"));

    const CallGraphElement* root = rootOf(*made);
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(FrameType::ROOT, root->frameType());
    // The number is checked next to the name, so that renumbering the frame types fails here.
    EXPECT_EQ(static_cast<FrameType>(42), root->frameType());
    EXPECT_EQ("root", root->methodInfo().className);
    EXPECT_EQ("root", root->methodInfo().methodName);
    EXPECT_EQ("root", root->methodInfo().fileName);
    EXPECT_EQ(0, root->methodInfo().lineNumber);
    EXPECT_EQ(nullptr, root->parent());
}

TEST_F(BusinessTransactionContextTest, StartWithTransactionTakesTheFrameLimitOfTheNode) {
    // Set before the request starts, because the start reads the limit and logs it.
    setProperty("max-call-elements-per-snapshot", "2");
    const auto made = started();
    EXPECT_TRUE(log().contains("Using maximum call graph size (2)"));
    made->setNeedSnapshot();
    // With a limit of 2 one frame opens below the root. The next is refused with a null pointer,
    // which callers have to expect.
    EXPECT_NE(nullptr, made->beginCallGraphFrame(FrameType::UNDEFINED, "C", "first", "f.cpp", 1));
    EXPECT_EQ(nullptr, made->beginCallGraphFrame(FrameType::UNDEFINED, "C", "second", "f.cpp", 2));
}

// The graph opens with the first frame: before the start there is none to open, and after the
// stop its root is closed whether the snapshot came before or after the stop.
TEST_F(BusinessTransactionContextTest, FramesOpenOnlyBetweenTheStartAndTheStop) {
    const auto early = context();
    early->setBt(transaction(), {});
    early->setNeedSnapshot();
    EXPECT_EQ(nullptr, early->beginCallGraphFrame(FrameType::UNDEFINED, "C", "m", "f.cpp", 1));

    // One pass asks for the snapshot before the stop and the other after it. Either way the second
    // request for a snapshot below is harmless, and the frame is dropped with the same message.
    for (const bool snapshotBeforeStop : {true, false}) {
        SCOPED_TRACE(snapshotBeforeStop);
        // Without this the message of the first pass would satisfy the check of the second.
        log().clear();
        const auto made = started();
        if (snapshotBeforeStop) {
            made->setNeedSnapshot();
        }
        test::stopRequest(*made);
        // Asserted because the rest of the pass says something only about a request that really
        // stopped.
        ASSERT_EQ(BusinessTransactionContext::STOPPED, made->state());
        made->setNeedSnapshot();
        EXPECT_EQ(nullptr, made->beginCallGraphFrame(FrameType::UNDEFINED, "C", "m", "f.cpp", 1));
        EXPECT_TRUE(log().contains("Attempting to start another callgraph root in this BT. Frame dropped"));
    }
}

// Without a snapshot no call graph exists, but exit calls still belong to the request: it counts
// the one added here and accepts it as its own. Only attaching it to a frame fails, with false and
// a log line.
TEST_F(BusinessTransactionContextTest, FramesWithoutSnapshotRecordNothing) {
    const auto made = started();
    EXPECT_EQ(nullptr, made->beginCallGraphFrame(FrameType::UNDEFINED, "C", "m", "f.cpp", 1));
    ExitCall& exitCall = addInProcessExitCall(*made);
    EXPECT_TRUE(made->isValidExitCall(exitCall));
    EXPECT_EQ(1u, made->exitCallCount());
    EXPECT_FALSE(made->addExitCallToTopFrame(exitCall, -1));
    EXPECT_TRUE(log().contains("Cannot add exit call because there is no frame in call graph."));
}

// An exit call attaches to the open frame at the moment it is added, with -1 as its time because
// it has not ended. Reporting it again with a time of 25 adds that value for the same frame.
TEST_F(BusinessTransactionContextTest, ExitCallsAttachToTheInnermostApplicationFrame) {
    const auto made = started();
    made->setNeedSnapshot();
    const auto frame = made->beginCallGraphFrame(FrameType::UNDEFINED, "C", "m", "f.cpp", 1);
    ASSERT_NE(nullptr, frame);
    ExitCall& exitCall = addInProcessExitCall(*made);
    ASSERT_EQ(1u, frame->exitCalls().size());
    EXPECT_EQ(exitCall.sequence(), frame->exitCalls()[0].exitCallSequence);
    EXPECT_EQ(-1, frame->exitCalls()[0].timeTakenMillis);

    EXPECT_TRUE(made->addExitCallToTopFrame(exitCall, 25));
    EXPECT_EQ(25, frame->exitCalls().back().timeTakenMillis);

    // An exit call of another request is refused even though this one has an open frame, so calls
    // cannot end up in a foreign graph.
    const auto other = started();
    ExitCall& foreign = addInProcessExitCall(*other);
    EXPECT_FALSE(made->addExitCallToTopFrame(foreign, -1));
    EXPECT_TRUE(log().contains("Passing invalid exit call " + addressOf(&foreign) + " to addExitCallToTopFrame"));

    EXPECT_TRUE(made->endCallGraphFrame(*frame, 5));
    // The first close removed the frame, so a second one finds no matching begin.
    EXPECT_FALSE(made->endCallGraphFrame(*frame, 5));
    EXPECT_TRUE(log().contains("End frame called without a begin frame"));
}

// Frames have to close in reverse order of opening. Closing the outer one while the inner is open
// is refused, and from then on the graph has no current frame.
TEST_F(BusinessTransactionContextTest, FrameClosedOutOfOrderDetachesLaterExitCalls) {
    const auto made = started();
    made->setNeedSnapshot();
    const auto outer = made->beginCallGraphFrame(FrameType::UNDEFINED, "C", "outer", "f.cpp", 1);
    const auto inner = made->beginCallGraphFrame(FrameType::UNDEFINED, "C", "inner", "f.cpp", 2);
    ASSERT_NE(nullptr, inner);
    EXPECT_FALSE(made->endCallGraphFrame(*outer, 5));

    // The exit call is still added to the request but finds no frame to attach to, so the inner
    // frame stays without any.
    addInProcessExitCall(*made);
    EXPECT_TRUE(inner->exitCalls().empty());
    // The failed close above may have written the same line, so the log is emptied before the
    // inner frame is tried.
    log().clear();
    EXPECT_FALSE(made->endCallGraphFrame(*inner, 5));
    EXPECT_TRUE(log().contains("End frame called without a begin frame"));
}

// The first stop comes at 100 ms while an exit call runs, so the request waits. The call ends 50
// ms later and the second stop completes the request. Its time stays 100, not 150: the duration is
// fixed by the first attempt, and the root frame gets the same value.
TEST_F(BusinessTransactionContextTest, StopWaitsForPendingExitCallsAndKeepsTheDuration) {
    const auto bt = transaction();
    const auto made = started("", bt);
    const CallGraphElement* root = rootOf(*made);
    ASSERT_NE(nullptr, root);
    ExitCall& exitCall = addInProcessExitCall(*made);
    // The call must be running when the stop comes, as this is what holds the request back.
    exitCall.start();

    advance(100ms);
    test::stopRequest(*made);
    EXPECT_EQ(BusinessTransactionContext::WAITING_FOR_EXIT_CALLS, made->state());
    EXPECT_EQ(100, made->getBtTimeMillis());
    EXPECT_TRUE(log().contains("Waiting for exit calls to stop, cannot stop transaction"));
    // A waiting request has not been counted anywhere yet. Counting here and again at completion
    // would give two calls.
    EXPECT_TRUE(countPerContainer(*bt).empty());

    advance(50ms);
    exitCall.stop();
    test::stopRequest(*made);
    EXPECT_EQ(BusinessTransactionContext::STOPPED, made->state());
    EXPECT_EQ(100, made->getBtTimeMillis());
    EXPECT_EQ(100, root->timeSpentMillis());
    const auto calls = countPerContainer(*bt);
    EXPECT_EQ(1, calls.at("BTM|Application Summary|"));

    // A stop after completion must change nothing, so the counts are compared as a whole with
    // those taken before.
    test::stopRequest(*made);
    EXPECT_EQ(calls, countPerContainer(*bt));
}

// Three requests that cannot be completed. One without a start stays in its created state, one
// without a transaction is refused with a log line, and a disabled one is left as started without
// that line, since having no transaction is normal for it.
TEST_F(BusinessTransactionContextTest, StopRefusesARequestNeverStartedOrWithoutTransaction) {
    const auto unstarted = context();
    unstarted->setBt(transaction(), {});
    test::stopRequest(*unstarted);
    EXPECT_EQ(BusinessTransactionContext::CREATED, unstarted->state());
    EXPECT_TRUE(log().contains("stopped before being started"));

    const auto withoutBt = context();
    withoutBt->start();
    EXPECT_FALSE(withoutBt->canBeStopped());
    EXPECT_TRUE(log().contains("Calling stop on transaction but no BT set for transaction"));

    // The message of the request before is still in the log, and the check below is for its
    // absence.
    log().clear();
    const auto disabled = context("notxdetect=true");
    disabled->start();
    test::stopRequest(*disabled);
    EXPECT_EQ(BusinessTransactionContext::STARTED, disabled->state());
    EXPECT_FALSE(log().contains("Calling stop on transaction but no BT set for transaction"));
}

// The last exit call ends on another thread while the end of the request decides, right after
// it found the exit call pending: the exit call's end has to find the request waiting, so that
// its retry completes the request.
TEST_F(BusinessTransactionContextTest, ExitCallEndingWhileTheStopDecidesStillCompletesTheRequest) {
    const auto bt = transaction();
    const auto made = started("", bt);
    ExitCall& exitCall = addInProcessExitCall(*made);
    exitCall.start();
    bool retried = false;
    // The hook runs when the stop writes this line, in the middle of its decision. It ends the
    // exit call at exactly that point, so the test needs no second thread and no timing to produce
    // the case.
    log().onLine("Waiting for exit calls to stop", [&] {
        exitCall.stop();
        // The state must already say that the request waits. If it changed only after the line was
        // written, the ending exit call would see a running request and nobody would complete it.
        retried = made->state() == BusinessTransactionContext::WAITING_FOR_EXIT_CALLS;
    });
    test::stopRequest(*made);
    ASSERT_TRUE(retried);
    // Stands for the retry that the end of the exit call brings about. The request is then counted
    // exactly once.
    test::stopRequest(*made);
    EXPECT_EQ(BusinessTransactionContext::STOPPED, made->state());
    EXPECT_EQ(1, countPerContainer(*bt).at("BTM|Application Summary|"));
}

// Overriding the start changes the start time of the transaction but not the measured one.
// Overriding the duration wins over the clock: 100 ms pass before the stop, yet both the request
// and its root frame report 250.
TEST_F(BusinessTransactionContextTest, OverridesReplaceTheMeasuredTimes) {
    const auto made = started();
    const std::int64_t measuredStart = made->startTimeMillis();
    made->setBtStartTime(1000);
    EXPECT_EQ(1000, made->getBtStartTime());
    EXPECT_EQ(measuredStart, made->startTimeMillis());

    made->setBtTimeOverrideMillis(250);
    std::ostringstream line;
    line << "Overriding time taken for business transaction " << static_cast<const void*>(made.get()) << " to 250";
    EXPECT_TRUE(log().contains(line.str()));
    // The root is fetched before the stop, as no frame can be opened afterwards to reach it.
    const CallGraphElement* root = rootOf(*made);
    advance(100ms);
    test::stopRequest(*made);
    EXPECT_EQ(250, made->getBtTimeMillis());
    EXPECT_EQ(250, root->timeSpentMillis());
}

// An in-process continuation is part of a request that is counted elsewhere, so it adds 0 to the
// plain containers of application, tier and transaction. The work for add id 12 is reported in
// both cases, under the paths that end in Th:12.
TEST_F(BusinessTransactionContextTest, InProcessContinuationReportsOnlyUnderItsAddIds) {
    struct Case {
        const char* what;
        std::string header;
        // Calls in the application, tier and transaction containers without add id.
        std::int64_t ownCalls;
    };
    const std::vector<Case> cases = {
        {"continuation", "appId=10*btid=7*tcip=3", 0},
        {"plain request", "appId=10*btid=7", 1},
    };
    // The registry needs its container for add id 12 before an exit call with that id reports into
    // it.
    state->businessTransactionRegistry->createAsyncTierMetrics(12);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bt = transaction();
        // The registry keeps its containers from one case to the next, while the transaction is
        // new each time. Subtracting the earlier values leaves what this one request added.
        const auto before = countPerContainer(*bt);
        const auto made = started(c.header, bt);
        ExitCall& exitCall = addInProcessExitCall(*made, 12);
        exitCall.start();
        exitCall.stop();
        test::stopRequest(*made);
        auto added = countPerContainer(*bt);
        for (const auto& entry : before) {
            added[entry.first] -= entry.second;
        }
        // The map's index operator gives 0 for a prefix without data, which is just what the
        // continuation expects.
        EXPECT_EQ(c.ownCalls, added["BTM|Application Summary|"]);
        EXPECT_EQ(c.ownCalls, added["BTM|Application Summary|Component:5|"]);
        EXPECT_EQ(c.ownCalls, added["BTM|BTs|BT:7|Component:5|"]);
        EXPECT_EQ(1, added["BTM|Application Summary|Component:5|Th:12|"]);
        EXPECT_EQ(1, added["BTM|BTs|BT:7|Component:5|Th:12|"]);
    }
}

// The stop counts a request's errors only when it has some: a request with an error counts one in
// the transaction's, the tier's and the application's containers, one without counts none.
TEST_F(BusinessTransactionContextTest, TheStopCountsTheErrorsOfARequestThatHasThem) {
    // The two rows run the same request with and without one reported error, so a difference in
    // the counts can come only from that error.
    struct Case {
        const char* what;
        bool withError;
        std::int64_t errors;
    };
    const std::vector<Case> cases = {{"with an error", true, 1}, {"without error", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bt = transaction();
        // Reads the errors instead of the calls by passing another member function. The same
        // subtraction as for calls is needed, because the registry's counts carry over from the
        // first case.
        const auto before = countPerContainer(*bt, &metrics::AppAgentMetrics::errorsPerMin);
        const auto made = started("", bt);
        if (c.withError) {
            made->reportError("", "E", "", "m", "", "", StackTraceData{}, 500, true, true);
        }
        test::stopRequest(*made);
        auto added = countPerContainer(*bt, &metrics::AppAgentMetrics::errorsPerMin);
        for (const auto& entry : before) {
            added[entry.first] -= entry.second;
        }
        EXPECT_EQ(c.errors, added["BTM|Application Summary|"]);
        EXPECT_EQ(c.errors, added["BTM|Application Summary|Component:5|"]);
        EXPECT_EQ(c.errors, added["BTM|BTs|BT:7|Component:5|"]);
    }
}

// Three errors that must leave no trace in the counts: one without a name, one with a key prefix
// but no summary to go with it, and one that a rule of the controller excludes. Each is refused
// with its own log line.
TEST_F(BusinessTransactionContextTest, ReportErrorRefusesWhatCannotBeRecorded) {
    com::orrisant::ee::dto::pb::ErrorConfiguration rules;
    auto* ignored = rules.add_ignoreexceptionmsgpatterns();
    // The rule matches messages that contain the word, so "an expected failure" is ignored while
    // "boom" in the other cases is not.
    ignored->set_matchtype("CONTAINS");
    ignored->set_matchpattern("expected");
    state->errorRegistry->updateConfiguration(rules);

    struct Case {
        const char* what;
        std::string keyPrefix;
        std::string name;
        std::string summary;
        std::string message;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"empty name", "", "", "", "boom", "calling reportError with empty name on transaction "},
        {"key prefix without summary", "K", "E", "", "boom",
         "calling reportError with non-empty key prefix K but empty summary on transaction "},
        {"ignored message", "", "E", "", "an expected failure", "Ignoring error during transaction "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto made = started();
        // Marked and with status 500, the error would raise both counts if it were accepted, so
        // the two zeros below prove the refusal.
        made->reportError(c.keyPrefix, c.name, c.summary, c.message, "", "", StackTraceData{}, 500, true, true);
        EXPECT_TRUE(log().contains(c.line));
        EXPECT_EQ(0u, made->processErrors().errorCount);
        EXPECT_EQ(0u, made->processErrors().httpErrorCount);
    }
    std::ostringstream ignoredLine;
    // The table compares only the start of the line, since the request's address is not known
    // there. This repeats the ignored case to check the full line with address, name and code.
    const auto made = started();
    made->reportError("", "E", "", "an expected failure", "", "", StackTraceData{}, 500, true, true);
    ignoredLine << "Ignoring error during transaction " << static_cast<const void*>(made.get())
                << ". Name=\"E\", code=500";
    EXPECT_TRUE(log().contains(ignoredLine.str()));
}

// Uses the same rule and the same message as the ignored case above. The agent type alone makes
// the difference: here the error is kept and counted.
TEST_F(BusinessTransactionContextTest, AgentsOfTheOtherRuntimeKeepErrorsTheRulesWouldIgnore) {
    com::orrisant::ee::dto::pb::ErrorConfiguration rules;
    auto* ignored = rules.add_ignoreexceptionmsgpatterns();
    ignored->set_matchtype("CONTAINS");
    ignored->set_matchpattern("expected");
    state->errorRegistry->updateConfiguration(rules);
    // The state refers to the test's own agent information.
    const_cast<AppAgentInfo&>(state->appAgentInfo).agentType = "DOT_NET_APP_AGENT";
    const auto made = started();
    made->reportError("", "E", "", "an expected failure", "", "", StackTraceData{}, 500, true, true);
    EXPECT_EQ(1u, made->processErrors().errorCount);
    EXPECT_FALSE(log().contains("Ignoring error during transaction"));
}

// The mark and the status work independently. 404 without a mark is an HTTP error but no error of
// the request, -1 with a mark is the reverse, 400 with a mark is both, and 0 without a mark is
// neither. As in the snapshot tests, 200 to 399 count as no HTTP error.
TEST_F(BusinessTransactionContextTest, ErrorsCountByMarkAndHttpStatus) {
    struct Case {
        int code;
        bool mark;
        std::uint64_t errors;
        std::uint64_t httpErrors;
    };
    const std::vector<Case> cases = {
        {404, false, 0, 1}, {400, true, 1, 1}, {199, true, 1, 1}, {200, true, 1, 0},
        {399, true, 1, 0},  {0, false, 0, 0},  {-1, true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const auto made = started();
        made->reportError("", "E", "", "m", "", "", StackTraceData{}, c.code, c.mark, true);
        const BusinessTransactionContext::ErrorStats stats = made->processErrors();
        EXPECT_EQ(c.errors, stats.errorCount);
        EXPECT_EQ(c.httpErrors, stats.httpErrorCount);
    }
    const auto both = started();
    both->reportError("", "A", "", "m", "", "", StackTraceData{}, 500, true, true);
    // The second error has neither mark nor status, so the totals stay at one each although two
    // errors were reported.
    both->reportError("", "B", "", "m", "", "", StackTraceData{}, 0, false, true);
    EXPECT_EQ(1u, both->processErrors().errorCount);
    EXPECT_EQ(1u, both->processErrors().httpErrorCount);
}

// The filter looks for "card" in the message and then replaces each run of four digits, turning
// "card 1234 refused" into "card **** refused". The log line already shows the replaced text, so
// the filter has to run before the message is written anywhere.
TEST_F(BusinessTransactionContextTest, ErrorMessagesAreRedactedBeforeTheyAreKept) {
    ASSERT_TRUE(state->sensitiveDataFilterManager->reset(
        R"({"messageFilters":[{"messageType":"throwable","matchPattern":"card","redactionRegex":"[0-9]{4}"}]})"));
    const auto made = started();
    made->reportError("", "E", "", "card 1234 refused", "", "", StackTraceData{}, 0, true, true);
    EXPECT_TRUE(log().contains("reportError invoked. Name=\"E\", message=\"card **** refused\", httpStatusCode=0"));
    EXPECT_FALSE(log().contains("1234"));
}

// The last argument tells whether the controller takes such traces. The unkeyed error passes true
// and loses nothing. The keyed one passes false, so its trace is dropped with a log line, but the
// error itself still counts, which gives 2.
TEST_F(BusinessTransactionContextTest, StackTracesOfKeyedErrorsNeedAControllerThatTakesThem) {
    StackTraceData trace;
    trace.frames.push_back({"C", "m", "f.cpp", 3});
    const auto made = started();
    made->reportError("", "E", "", "plain", "", "", trace, 0, true, true);
    EXPECT_FALSE(log().contains("Dropping stack trace"));
    made->reportError("K", "E", "S", "keyed", "", "", trace, 0, true, false);
    EXPECT_TRUE(
        log().contains("Dropping stack trace for error K with message keyed because the controller does "
                       "not support stack trace ADDs"));
    EXPECT_EQ(2u, made->processErrors().errorCount);
}

// The limit of 0 would refuse any snapshot that is subject to it. The explicit one starts all the
// same, and its type and trigger stay at their neutral values because no policy or limit was
// involved.
TEST_F(BusinessTransactionContextTest, ExplicitSnapshotIsNeitherLimitedNorCounted) {
    setProperty("max-originating-concurrent-snapshots", "0");
    const auto made = started();
    EXPECT_FALSE(made->hasSnapshot());
    // Without a snapshot there is no snapshot GUID either. Once one runs, it is the GUID of the
    // request itself.
    EXPECT_FALSE(made->getSnapshotGuid());
    EXPECT_FALSE(made->correlationHeader().isSnapshotEnabled());

    made->setNeedSnapshot();
    EXPECT_TRUE(made->hasSnapshot());
    const auto* record = made->snapshotRecord();
    made->setNeedSnapshot();
    // An unchanged pointer shows that asking twice keeps the first record. A new one would lose
    // the data already collected.
    EXPECT_EQ(record, made->snapshotRecord());
    EXPECT_EQ(made->requestGuid(), made->getSnapshotGuid());
    EXPECT_TRUE(made->correlationHeader().isSnapshotEnabled());
    EXPECT_EQ(BT_SNAPSHOT_NONE, made->snapshotType());
    EXPECT_EQ(0, made->snapshotTrigger());
}

// With one slot, the second request is refused while the first still lives. The slot belongs to
// the request's lifetime, not to the end of the snapshot, so it comes back when the first request
// is destroyed.
TEST_F(BusinessTransactionContextTest, SlowSnapshotTakesASlotUntilTheRequestGoes) {
    setProperty("max-originating-concurrent-snapshots", "1");
    // A request without a transaction cannot take a slow snapshot, whatever the limit allows.
    const auto unattached = context();
    EXPECT_FALSE(unattached->startSlowSnapshot());

    auto first = started();
    EXPECT_TRUE(first->startSlowSnapshot());
    EXPECT_EQ(BT_SNAPSHOT_ORIGINATING, first->snapshotType());
    EXPECT_EQ(5, first->snapshotTrigger());
    EXPECT_TRUE(first->correlationHeader().isSnapshotEnabled());
    EXPECT_FALSE(first->startSlowSnapshot());

    const auto second = started();
    EXPECT_FALSE(second->startSlowSnapshot());
    EXPECT_FALSE(second->hasSnapshot());

    // Releases the only reference, so the destructor runs here and frees the slot for the next
    // line.
    first.reset();
    // The temporary request takes the slot and gives it back at the end of this statement.
    EXPECT_TRUE(started()->startSlowSnapshot());

    // The header names the agent's own application, which makes the request a continuing one, and
    // the type of its snapshot follows from that.
    const auto continuing = started(kOwnHeader);
    EXPECT_TRUE(continuing->startSlowSnapshot());
    EXPECT_EQ(BT_SNAPSHOT_CONTINUING, continuing->snapshotType());
}

// A request is slow only above its threshold: a time exactly equal to it starts nothing, while ten
// million milliseconds do. The second call returns false because the snapshot is already running.
TEST_F(BusinessTransactionContextTest, TimeOverrideThatMakesTheRequestSlowStartsASnapshot) {
    const auto bt = transaction();
    // Gives the transaction a slow threshold to compare with. It must be computed before the
    // request is assigned, as the request takes its threshold from the transaction.
    bt->calculateThresholds();
    const auto made = started("", bt);
    EXPECT_FALSE(made->startSnapshotIfNeeded());
    made->setBtTimeOverrideMillis(bt->slowThreshold());
    EXPECT_FALSE(made->startSnapshotIfNeeded());
    made->setBtTimeOverrideMillis(10'000'000);
    EXPECT_TRUE(made->startSnapshotIfNeeded());
    EXPECT_EQ(5, made->snapshotTrigger());
    EXPECT_FALSE(made->startSnapshotIfNeeded());
}

// The switch has to stop both ways into a slow snapshot: the direct start and the decision by
// time. The override is the same one that starts a snapshot in the test above, so the refusal can
// only come from the configuration.
TEST_F(BusinessTransactionContextTest, AgentWithSnapshotsDisabledTakesNoSlowSnapshot) {
    // The state refers to the test's own configuration.
    const_cast<AppAgentConfig&>(state->appAgentConfig).snapshotsDisabled = true;
    const auto bt = transaction();
    bt->calculateThresholds();
    const auto made = started("", bt);
    EXPECT_TRUE(made->isSnapshotsDisabled());
    EXPECT_FALSE(made->startSlowSnapshot());
    made->setBtTimeOverrideMillis(10'000'000);
    EXPECT_FALSE(made->startSnapshotIfNeeded());
    EXPECT_FALSE(made->hasSnapshot());
}

// Each kind of data goes into its own field of the record. Headers pass through the filter first,
// so the value of Authorization is replaced wherever it ends up.
TEST_F(BusinessTransactionContextTest, SnapshotDataGoesRedactedIntoTheKindsField) {
    ASSERT_TRUE(state->sensitiveDataFilterManager->reset(
        R"({"dataFilters":[{"appliesTo":"http-headers","matchPattern":"Authorization"}]})"));
    const auto made = started();
    // Without a snapshot there is no record to write to, so the pair is dropped with a log line.
    // The field for user data later holds the pair once, which shows that nothing was kept for
    // later.
    made->addDataToSnapshot(SNAPSHOT_DATA_USER_DATA, "order", "42");
    std::ostringstream dropped;
    dropped << "Trying to add data (1, order) when snapshot is not needed in business transaction "
            << static_cast<const void*>(made.get());
    EXPECT_TRUE(log().contains(dropped.str()));

    made->setNeedSnapshot();
    made->addDataToSnapshot(SNAPSHOT_DATA_USER_DATA, "order", "42");
    made->addDataToSnapshot(SNAPSHOT_DATA_HTTP_COOKIE, "sid", "s1");
    made->addDataToSnapshot(SNAPSHOT_DATA_HTTP_PARAMETER, "q", "shoes");
    made->addDataToSnapshot(SNAPSHOT_DATA_HTTP_REQUEST_HEADER, "Authorization", "Basic abc");
    made->addDataToSnapshot(SNAPSHOT_DATA_HTTP_SESSION_KEY, "cart", "c9");
    made->addDataToSnapshot(SNAPSHOT_DATA_HTTP_RESPONSE_HEADER, "Server", "x");
    // A value outside the known kinds must be reported and leave all fields as they are.
    made->addDataToSnapshot(static_cast<vln_snapshot_data_type>(9), "odd", "v");
    EXPECT_TRUE(log().contains("Unknown type 9"));

    const auto& record = *made->snapshotRecord();
    // Turns a field of name and value pairs into "name=value" texts, so that one comparison covers
    // content, order and number of the entries.
    auto pairs = [](const auto& field) {
        std::vector<std::string> texts;
        for (const auto& pair : field) {
            texts.push_back(pair.name() + "=" + pair.value());
        }
        return texts;
    };
    using Texts = std::vector<std::string>;
    EXPECT_EQ(Texts{"order=42"}, pairs(record.businessdata()));
    EXPECT_EQ(Texts{"sid=s1"}, pairs(record.cookies()));
    // Request headers and session keys are written twice: into their own field and, with a prefix,
    // into the HTTP parameters. The order follows the calls above, and the header is redacted in
    // both places.
    EXPECT_EQ((Texts{"q=shoes", "Header-Authorization=****", "SessionKey-cart=c9"}), pairs(record.httpparameters()));
    EXPECT_EQ(Texts{"Authorization=****"}, pairs(record.httpheaders()));
    EXPECT_EQ(Texts{"cart=c9"}, pairs(record.sessionkeys()));
    EXPECT_EQ(Texts{"Server=x"}, pairs(record.responseheaders()));
    EXPECT_FALSE(log().contains("Basic abc"));
}

// Data gatherer 1 takes the URL for analytics only, 2 serves snapshots without the URL, 3 takes
// the URL for snapshots.
void configureDataGatherers(BusinessTransactionRegistry& registry) {
    google::protobuf::RepeatedPtrField<com::orrisant::ee::dto::pb::HTTPRequestDataGathererConfig> configs;
    *configs.Add() = test::httpDataGatherer(1, true, false, true);
    *configs.Add() = test::httpDataGatherer(2, false, true);
    *configs.Add() = test::httpDataGatherer(3, true, true);
    registry.onHttpDataGathererConfig(configs);
}

// One data gatherer that is both meant for snapshots and takes the URL is enough. In the last row
// the ids 9, 1 and 2 fail for different reasons and 3 qualifies, so the search must go on past
// unknown and unsuitable ones.
TEST_F(BusinessTransactionContextTest, UrlIsKeptOnlyWhenADataGathererOfTheTransactionTakesItForSnapshots) {
    // The registry must know the gatherers before a URL is set, since the decision looks them up
    // by the ids of the transaction.
    configureDataGatherers(*state->businessTransactionRegistry);
    struct Case {
        const char* what;
        std::vector<std::int64_t> dataGathererIds;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"no data gatherer", {}, false},
        {"data gatherer the controller did not configure", {9}, false},
        {"URL for analytics only", {1}, false},
        {"snapshots without the URL", {2}, false},
        {"the last of several qualifies", {9, 1, 2, 3}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bt = transaction();
        bt->updateDataGathererIds(
            google::protobuf::RepeatedField<std::int64_t>(c.dataGathererIds.begin(), c.dataGathererIds.end()));
        const auto made = started("", bt);
        made->setUrlInSnapshot("/shop/cart");
        EXPECT_EQ(c.kept ? "/shop/cart" : "", made->snapshotUrl());
    }
    const auto withoutTransaction = context();
    // Without a transaction there are no gatherer ids to ask, so the URL is not kept.
    withoutTransaction->setUrlInSnapshot("/shop/cart");
    EXPECT_EQ("", withoutTransaction->snapshotUrl());
    // The log covers all rows and the request without a transaction. One line in total means that
    // only the qualifying row kept its URL, and that the refused URLs did not get into the log
    // this way.
    EXPECT_EQ(1u, log().count("Setting snapshot URL to "));
}

// The path rule replaces the second segment of URLs that begin with /users/, so 12345 becomes
// asterisks. The parameter rule does the same for the value of zip and leaves page=2 alone.
TEST_F(BusinessTransactionContextTest, KeptUrlIsRedactedAndTheMethodAndCodeGoWithIt) {
    ASSERT_TRUE(state->sensitiveDataFilterManager->reset(
        R"({"urlFilters":[{"segment":"2","matchPattern":"^/users/","paramPattern":"zip"}]})"));
    configureDataGatherers(*state->businessTransactionRegistry);
    const auto bt = transaction();
    // Gatherer 3 is the one that takes the URL for snapshots. Without it the URL would not be kept
    // and there would be nothing to redact.
    const std::vector<std::int64_t> ids = {3};
    bt->updateDataGathererIds(google::protobuf::RepeatedField<std::int64_t>(ids.begin(), ids.end()));
    const auto made = started("", bt);
    // The values before anything is set: an empty method, and -1 as the code, which cannot be
    // mistaken for a real status.
    EXPECT_EQ("", made->httpMethod());
    EXPECT_EQ(-1, made->httpResponseCode());

    made->setHttpParamsInTransactionSnapshot("/users/12345/orders?zip=10115&page=2", "POST", 404);

    const std::string redacted = "/users/****/orders?zip=****&page=2";
    EXPECT_EQ(redacted, made->snapshotUrl());
    EXPECT_EQ("POST", made->httpMethod());
    EXPECT_EQ(404, made->httpResponseCode());
    const auto lines = log().messages();
    // Counting whole lines instead of searching for a part shows that the URL was set once and
    // logged in its redacted form.
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(),
                            "Setting snapshot URL to " + redacted + " for transaction " + addressOf(made.get())));
    EXPECT_FALSE(log().contains("12345"));
    EXPECT_FALSE(log().contains("10115"));
}

// Exit calls get sequence numbers from 1 in the order they are added, while a visit goes from the
// newest to the oldest. Another request does not accept them as its own.
TEST_F(BusinessTransactionContextTest, ExitCallQueriesSeeOnlyTheContextsOwnCalls) {
    const auto made = started();
    EXPECT_FALSE(made->exitCallPending());
    ExitCall& first = addInProcessExitCall(*made);
    // The call has been added but not started, and it is already pending. A request could
    // otherwise stop in the gap between the two steps.
    EXPECT_TRUE(made->exitCallPending());
    ExitCall& second = addInProcessExitCall(*made);
    EXPECT_EQ(1, first.sequence());
    EXPECT_EQ(2, second.sequence());
    std::vector<const ExitCall*> visited;
    made->forEachExitCall([&visited](ExitCall& exitCall) { visited.push_back(&exitCall); });
    EXPECT_EQ((std::vector<const ExitCall*>{&second, &first}), visited);

    for (ExitCall* exitCall : {&first, &second}) {
        exitCall->start();
        exitCall->stop();
    }
    EXPECT_FALSE(made->exitCallPending());
    EXPECT_FALSE(made->hasExitCallWithErrors());
    // The call has already ended, yet an error reported now still counts for the request's query.
    second.reportError("", "E", "", "refused", StackTraceData{}, 0, false);
    EXPECT_TRUE(made->hasExitCallWithErrors());
    EXPECT_FALSE(started()->isValidExitCall(first));
}

// Checks that the factory passes its arguments on as they are: the same header object, the thread
// name and the same state.
TEST(BusinessTransactionFactoryTest, MakesTheContextOfItsArguments) {
    const auto state = std::make_shared<TestAppAgentState>();
    state->agentIdentity->applicationId = kOwnApplication;
    auto header = std::make_unique<CorrelationHeader>(kOwnHeader, TestAppAgentState::kTierId, state->logger);
    // The raw pointer is kept before the header is moved into the factory. Comparing it with the
    // address of the context's header shows that the object was handed over and not copied.
    const CorrelationHeader* given = header.get();
    BusinessTransactionFactory factory;
    const auto made = factory.createBusinessTransactionContext(std::move(header), state, "worker-3");
    EXPECT_EQ(given, &made->correlationHeader());
    EXPECT_EQ("worker-3", made->threadName());
    EXPECT_EQ("g1", made->requestGuid());
    EXPECT_EQ(state, made->appAgentStatePtr());
}

// Every request makes and frees one context: the next request of the thread takes the block back
// (AddressSanitizer's allocator, which these tests run under, never hands a freed block straight back).
TEST(BusinessTransactionFactoryTest, TheNextContextOfAThreadTakesTheBlockOfTheLastOneItFreed) {
    const auto state = std::make_shared<TestAppAgentState>();
    BusinessTransactionFactory factory;
    auto first = factory.createBusinessTransactionContext(nullptr, state, "worker-1");
    // Only the address is remembered. The block is freed on the next line, so this pointer may be
    // compared but not dereferenced.
    const void* const block = first.get();
    // The first context has to be gone before the second is made, otherwise its block could not be
    // taken again.
    first.reset();
    const auto second = factory.createBusinessTransactionContext(nullptr, state, "worker-1");
    EXPECT_EQ(block, second.get());
}

}  // namespace
}  // namespace agent
}  // namespace vln
