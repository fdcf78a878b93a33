// Business transactions and exit calls of a native agent that the controller stand-in switched
// on, on manual time, through the C interface: when handles are valid, how a transaction ends
// with its exit calls, the GUID stores, the call graph's one thread, the purge of abandoned
// transactions, and text the agent core refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/snapshots/StackTraceData.h"
#include "agent/transactions/context/ExitCall.h"
#include "sdk/Context.h"
#include "sdk/NativeAgent.h"
#include "tests/sdk/StandInAgentFixture.h"
#include "tests/support/TextOf.h"
#include "velanor.h"

namespace vln {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace test;  // the stand-in's answers and fixtures

const char* const kBackend = "orders-db";
// The transaction registry's line when it stops a core transaction.
const char* const kCoreStop = "Stopping transaction ";

class NativeTransactionsTest : public ManualAgentTest {
protected:
    void SetUp() override {
        ManualAgentTest::SetUp();
        vln_backend_declare("DB", kBackend);
        vln_backend_set_identifying_property(kBackend, "HOST", "db.example");
        vln_backend_add(kBackend);
    }

    sdk::NativeAgent& agent() { return static_cast<sdk::NativeAgent&>(*sdk::getGlobalContext().getDefaultAgent()); }

    // A running transaction with two running exit calls.
    struct Request {
        vln_bt_handle bt = nullptr;
        vln_exitcall_handle first = nullptr;
        vln_exitcall_handle second = nullptr;
    };
    Request beginWithTwoExitCalls() {
        Request request;
        request.bt = vln_bt_begin("checkout", nullptr);
        request.first = vln_exitcall_begin(request.bt, kBackend);
        request.second = vln_exitcall_begin(request.bt, kBackend);
        return request;
    }

    bool holdsTransaction(vln_bt_handle bt) { return agent().hasBusinessTransaction(bt); }
    bool holdsExitCall(vln_exitcall_handle exitCall) { return agent().hasExitCall(exitCall); }

    // Rounds of a transaction with one exit call in which another thread runs other while this
    // one runs own, both let go at the same moment; check runs once both are done.
    template <typename Other, typename Own, typename Check>
    void raceOnTransactionWithExitCall(Other other, Own own, Check check) {
        for (int round = 0; round < 200; ++round) {
            vln_bt_handle bt = vln_bt_begin("checkout", nullptr);
            ASSERT_NE(bt, nullptr);
            vln_exitcall_handle exitCall = vln_exitcall_begin(bt, kBackend);
            ASSERT_NE(exitCall, nullptr);
            std::atomic<bool> go{false};
            std::thread otherThread([&] {
                while (!go) {
                }
                other(bt, exitCall);
            });
            go = true;
            own(bt, exitCall);
            otherThread.join();
            check(round, bt, exitCall);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
};

TEST_F(NativeTransactionsTest, NoTransactionBeginsBeforeTheControllerSwitchesTheAgentOn) {
    ASSERT_EQ(vln_sdk_init(config_), 0);
    EXPECT_EQ(vln_bt_begin("checkout", nullptr), nullptr);
    time_.advance(milliseconds(30));
    ASSERT_TRUE(sdk::getGlobalContext().waitUntilReady(10000));
    vln_bt_handle bt = vln_bt_begin("checkout", nullptr);
    ASSERT_NE(bt, nullptr);
    EXPECT_TRUE(holdsTransaction(bt));
    EXPECT_FALSE(holdsTransaction(nullptr));
    vln_bt_end(bt);
    EXPECT_FALSE(holdsTransaction(bt));
}

TEST_F(NativeTransactionsTest, TheTransactionPurgeAndTheRuntimeStatisticsRunOnceTheAgentIsOn) {
    ASSERT_EQ(vln_sdk_init(config_), 0);
    const std::vector<std::string> actions = {"btPurgeChecker", "aggregateRuntimeStatistics"};
    auto armed = time_.armedActions();
    for (const auto& name : actions) {
        EXPECT_EQ(std::count(armed.begin(), armed.end(), name), 0) << name;
    }
    time_.advance(milliseconds(30));
    ASSERT_TRUE(sdk::getGlobalContext().waitUntilReady(10000));
    armed = time_.armedActions();
    for (const auto& name : actions) {
        EXPECT_EQ(std::count(armed.begin(), armed.end(), name), 1) << name;
    }
}

TEST_F(NativeTransactionsTest, AnEndedTransactionWaitsForItsExitCallsAndTakesNoNewOnes) {
    startEnabledAgent();
    const auto [bt, first, second] = beginWithTwoExitCalls();
    ASSERT_TRUE(holdsExitCall(second));

    vln_bt_end(bt);
    EXPECT_TRUE(holdsTransaction(bt));
    EXPECT_EQ(agentLog_->count(kCoreStop), 0u);
    EXPECT_EQ(vln_exitcall_begin(bt, kBackend), nullptr);
    EXPECT_TRUE(agentLog_->contains("cannot start exit call: BT is stopped"));
    // The ended transaction still takes the application's other calls.
    vln_bt_add_user_data(bt, "cart", "3 items");
    EXPECT_FALSE(agentLog_->contains("cannot get BT handle"));

    vln_exitcall_end(first);
    EXPECT_FALSE(holdsExitCall(first));
    EXPECT_TRUE(holdsTransaction(bt));
    EXPECT_EQ(agentLog_->count(kCoreStop), 0u);
    vln_exitcall_end(second);
    EXPECT_FALSE(holdsExitCall(second));
    EXPECT_FALSE(holdsTransaction(bt));
    EXPECT_EQ(agentLog_->count(kCoreStop), 1u);
}

// What another thread does between the context's look-up and the agent's operation: the held
// objects stay alive, a second end of the exit call does nothing, and an exit call begun on a
// transaction that ended meanwhile is refused.
TEST_F(NativeTransactionsTest, HeldObjectsEndedMeanwhileAreRefusedByTheAgent) {
    startEnabledAgent();
    const auto [bt, first, second] = beginWithTwoExitCalls();
    sdk::HeldObject heldTransaction = agent().holdBusinessTransaction(bt);
    const sdk::HeldObject heldFirst = agent().holdExitCall(first);
    ASSERT_NE(heldTransaction, nullptr);
    ASSERT_NE(heldFirst, nullptr);
    const std::string header = agent().getCorrelationHeaderForExitCall(heldFirst);

    vln_exitcall_end(first);
    vln_bt_end(bt);
    EXPECT_EQ(agent().getCorrelationHeaderForExitCall(heldFirst), header);
    agent().stopExitCall(sdk::getGlobalContext(), heldFirst);
    EXPECT_TRUE(holdsTransaction(bt));
    EXPECT_EQ(agentLog_->count(kCoreStop), 0u);
    sdk::IBackend* const backend = sdk::getGlobalContext().getBackend(kBackend);
    EXPECT_EQ(agent().startExitCall(heldTransaction, backend, ""), nullptr);
    EXPECT_TRUE(agentLog_->contains("cannot start exit call: BT is stopped"));

    // The core's stop runs where the last reference to the transaction goes.
    heldTransaction.reset();
    vln_exitcall_end(second);
    EXPECT_FALSE(holdsTransaction(bt));
    EXPECT_EQ(agentLog_->count(kCoreStop), 1u);
}

TEST_F(NativeTransactionsTest, EndingTwiceIsRefusedByTheContextAndByTheAgent) {
    startEnabledAgent();
    vln_bt_handle bt = vln_bt_begin("checkout", nullptr);
    ASSERT_NE(bt, nullptr);
    vln_exitcall_handle exitCall = vln_exitcall_begin(bt, kBackend);
    vln_exitcall_end(exitCall);
    vln_exitcall_end(exitCall);
    vln_bt_end(bt);
    vln_bt_end(bt);

    agent().stopBusinessTransaction(sdk::getGlobalContext(), bt);
    EXPECT_EQ(agentLog_->count("cannot get BT handle [" + addressOf(bt) + "]"), 1u);
    EXPECT_EQ(agent().holdExitCall(exitCall), nullptr);
    EXPECT_EQ(agent().holdBusinessTransaction(bt), nullptr);

    vln_sdk_term();
    const std::string sdkLog = readFile(logDirectory_.file("sdk.0.log"));
    EXPECT_NE(sdkLog.find("| WARN|Agent| vln_bt_end: E_NO_BT: called for already ended or invalid BT"),
              std::string::npos);
    EXPECT_NE(sdkLog.find("| WARN|Agent| vln_exitcall_end: E_NO_EXITCALL: called for already ended or invalid "
                          "exit call"),
              std::string::npos);
}

TEST_F(NativeTransactionsTest, AGuidHoldsOneHandleUntilItsTransactionOrExitCallEnds) {
    startEnabledAgent();
    vln_bt_handle first = vln_bt_begin("checkout", nullptr);
    vln_bt_handle second = vln_bt_begin("search", nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    vln_bt_store(first, "order-1");
    vln_bt_store(second, "order-1");
    vln_bt_store(first, "order-1");
    EXPECT_EQ(vln_bt_get("order-1"), first);
    EXPECT_EQ(vln_bt_get("order-2"), nullptr);
    EXPECT_EQ(agentLog_->count("vln_bt_store: E_DUPE_GUID: guid used with another bt"), 2u);
    // Stored under a second GUID too: both go when the transaction ends.
    vln_bt_store(first, "order-1-again");
    EXPECT_EQ(vln_bt_get("order-1-again"), first);

    vln_exitcall_handle exitCall = vln_exitcall_begin(second, kBackend);
    ASSERT_NE(exitCall, nullptr);
    vln_exitcall_store(exitCall, "order-1");  // the exit calls' GUIDs are their own
    vln_exitcall_store(exitCall, "order-1");
    vln_exitcall_store(exitCall, "call-2");
    EXPECT_EQ(vln_exitcall_get("order-1"), exitCall);
    EXPECT_EQ(vln_exitcall_get("call-2"), exitCall);
    EXPECT_EQ(agentLog_->count("vln_exitcall_store: E_DUPE_GUID: guid used for another exit call"), 1u);

    vln_bt_end(first);
    EXPECT_EQ(vln_bt_get("order-1"), nullptr);
    EXPECT_EQ(vln_bt_get("order-1-again"), nullptr);
    vln_exitcall_end(exitCall);
    EXPECT_EQ(vln_exitcall_get("order-1"), nullptr);
    EXPECT_EQ(vln_exitcall_get("call-2"), nullptr);
    // Free again for the next ones.
    vln_bt_store(second, "order-1");
    EXPECT_EQ(vln_bt_get("order-1"), second);
    vln_bt_end(second);
}

// A transaction ended while exit calls are pending keeps its handle until the last one ends:
// a GUID stored in between would outlive it and name a handle that no longer exists.
TEST_F(NativeTransactionsTest, AnEndedTransactionKeepsNoGuidStoredAfterItsEnd) {
    startEnabledAgent();
    Request request = beginWithTwoExitCalls();
    vln_bt_end(request.bt);
    ASSERT_TRUE(holdsTransaction(request.bt));
    vln_bt_store(request.bt, "late");
    EXPECT_EQ(vln_bt_get("late"), nullptr);
    vln_exitcall_end(request.first);
    vln_exitcall_end(request.second);
    EXPECT_EQ(vln_bt_get("late"), nullptr);
    EXPECT_EQ(agentLog_->count("E_DUPE_GUID"), 0u);
}

// Storing a handle while another thread ends it: the store holds the object until it is done
// (the sanitizers see no use after free), and no GUID outlives its handle.
TEST_F(NativeTransactionsTest, AHandleStoredWhileAnotherThreadEndsItLeavesNoGuidBehind) {
    startEnabledAgent();
    raceOnTransactionWithExitCall(
        [](vln_bt_handle bt, vln_exitcall_handle exitCall) {
            vln_exitcall_store(exitCall, "call");
            vln_bt_store(bt, "order");
        },
        [](vln_bt_handle bt, vln_exitcall_handle exitCall) {
            vln_exitcall_end(exitCall);
            vln_bt_end(bt);
        },
        [](int round, vln_bt_handle, vln_exitcall_handle) {
            ASSERT_EQ(vln_exitcall_get("call"), nullptr) << round;
            ASSERT_EQ(vln_bt_get("order"), nullptr) << round;
        });
}

TEST_F(NativeTransactionsTest, FramesComeFromTheThreadOfTheFirstFrame) {
    startEnabledAgent();
    vln_bt_handle bt = vln_bt_begin("checkout", nullptr);
    ASSERT_NE(bt, nullptr);
    vln_frame_handle frame = vln_frame_begin(bt, VLN_FRAME_TYPE_CPP, "Cart", "total", "cart.cpp", 10);
    vln_frame_handle fromOtherThread = &frame;
    std::thread other([&] {
        fromOtherThread = vln_frame_begin(bt, VLN_FRAME_TYPE_CPP, "Cart", "tax", "cart.cpp", 20);
        vln_frame_begin(bt, VLN_FRAME_TYPE_CPP, "Cart", "tax", "cart.cpp", 21);
    });
    other.join();
    EXPECT_EQ(fromOtherThread, nullptr);
    const std::string otherThread = "This BT already has a callgraph from a different thread. This frame ignored.";
    EXPECT_EQ(agentLog_->count(otherThread), 2u);
    vln_frame_begin(bt, VLN_FRAME_TYPE_CPP, "Cart", "shipping", "cart.cpp", 30);
    EXPECT_EQ(agentLog_->count(otherThread), 2u);
    vln_bt_end(bt);
}

TEST_F(NativeTransactionsTest, ThePurgeDropsAnAbandonedTransactionWithItsExitCallsAfterFiveMinutes) {
    startEnabledAgent();
    const auto [bt, first, second] = beginWithTwoExitCalls();
    ASSERT_TRUE(holdsExitCall(second));
    vln_bt_store(bt, "abandoned");
    vln_exitcall_store(second, "abandoned-call");
    vln_bt_handle young = nullptr;

    // The purge runs 10 s after the agent was switched on and then every 5 s; a transaction
    // goes once it is more than 300 s old.
    advanceTo(seconds(200));
    young = vln_bt_begin("search", nullptr);
    ASSERT_NE(young, nullptr);
    advanceTo(milliseconds(304999));
    EXPECT_TRUE(holdsTransaction(bt));
    EXPECT_TRUE(holdsExitCall(first));
    EXPECT_EQ(agentLog_->count("Dropping BT with correlationHeader"), 0u);
    advanceTo(seconds(305));
    EXPECT_FALSE(holdsTransaction(bt));
    EXPECT_FALSE(holdsExitCall(first));
    EXPECT_FALSE(holdsExitCall(second));
    // Both core exit calls end, and the core transaction goes without being stopped.
    EXPECT_EQ(agentLog_->count("Stopped exit call "), 2u);
    EXPECT_EQ(agentLog_->count("Dropping BT with correlationHeader"), 1u);
    EXPECT_EQ(agentLog_->count(kCoreStop), 0u);
    EXPECT_EQ(vln_bt_get("abandoned"), nullptr);
    EXPECT_EQ(vln_exitcall_get("abandoned-call"), nullptr);
    EXPECT_TRUE(holdsTransaction(young));
    vln_bt_end(young);
    EXPECT_FALSE(holdsTransaction(young));

    // A context the agent does not know changes nothing here; the core is told to forget it,
    // since a context whose stop the core declined would otherwise stay with it for good.
    int unknown = 0;
    agent().dropBusinessTransaction(&unknown);
    EXPECT_TRUE(agentLog_->contains("Txn '" + addressOf(&unknown) + "' not found"));
    EXPECT_TRUE(agentLog_->contains("Passing invalid transaction context " + addressOf(&unknown) +
                                    " to dropBusinessTransaction"));
}

// The begin's and the end's trace lines, whose level is asked before anything is built, name the
// request as the application did.
TEST_F(NativeTransactionsTest, BeginAndEndWriteTheirTraceLinesWithTheTransactionsName) {
    startEnabledAgent();
    vln_bt_handle bt = vln_bt_begin("checkout", nullptr);
    ASSERT_NE(bt, nullptr);
    vln_bt_end(bt);
    EXPECT_EQ(agentLog_->count("Called startBusinessTransaction"), 1u);
    EXPECT_EQ(agentLog_->count("Starting BT with correlationHeader 0 name checkout type WEB"), 1u);
    EXPECT_EQ(agentLog_->count("Called stopBusinessTransaction"), 1u);
}

TEST_F(NativeTransactionsTest, TextTheCoreRefusesIsReportedWithTheParametersItCameIn) {
    startEnabledAgent();
    EXPECT_EQ(vln_bt_begin("check\xff", nullptr), nullptr);
    vln_bt_handle bt = vln_bt_begin("checkout", nullptr);
    ASSERT_NE(bt, nullptr);
    vln_bt_set_url(bt, "/cart/\xc3");
    vln_bt_add_user_data(bt, "cart\xff", "3");
    vln_bt_add_error(bt, VLN_LEVEL_ERROR, "out of \xfe stock", 1);
    const std::string refused = "The provided string contains invalid UTF-8 characters. Possible faulty parameter(s): ";
    for (const std::string parameters : {"url", "name, value", "message"}) {
        EXPECT_EQ(agentLog_->count(refused + parameters), 1u) << parameters;
    }
    // A backend whose identity the core refuses makes no exit call, and none stays pending.
    vln_backend_declare("HTTP", "legacy");
    vln_backend_set_identifying_property("legacy", "URL", "http://legacy/\xff");
    vln_backend_add("legacy");
    EXPECT_EQ(vln_exitcall_begin(bt, "legacy"), nullptr);
    vln_backend_declare("KAFKA", "draft");
    vln_backend_set_identifying_property("draft", "TOPIC", "orders-\xc3");
    EXPECT_EQ(vln_exitcall_begin(bt, "draft"), nullptr);
    vln_exitcall_handle exitCall = vln_exitcall_begin(bt, kBackend);
    ASSERT_NE(exitCall, nullptr);
    EXPECT_EQ(vln_exitcall_set_details(exitCall, "select \xff"), -1);
    vln_exitcall_end(exitCall);
    vln_bt_end(bt);
    EXPECT_FALSE(holdsTransaction(bt));
}

TEST_F(NativeTransactionsTest, AnExitCallHandsOutTheCoresCorrelationHeaderUntilItEnds) {
    startEnabledAgent();
    vln_backend_declare("HTTP", "inventory");
    vln_backend_set_identifying_property("inventory", "HOST", "inventory.example");
    vln_backend_add("inventory");
    vln_bt_handle bt = vln_bt_begin("checkout", nullptr);
    ASSERT_NE(bt, nullptr);
    vln_exitcall_handle exitCall = vln_exitcall_begin(bt, "inventory");
    ASSERT_NE(exitCall, nullptr);
    // The core's text, asked for once: the application may keep it until the exit call ends.
    const char* const header = vln_exitcall_get_correlation_header(exitCall);
    EXPECT_EQ(vln_exitcall_get_correlation_header(exitCall), header);
    const std::string fromCore = "will use correlation header \"" + std::string(header) + "\"";
    EXPECT_EQ(agentLog_->count(fromCore), 1u) << header;
    // The handle is the core's exit call itself; one of another transaction is none of this one's.
    EXPECT_EQ(agent().getExitCallIdForBusinessTransaction(bt, exitCall), exitCall);
    vln_bt_handle other = vln_bt_begin("search", nullptr);
    vln_exitcall_handle otherCall = vln_exitcall_begin(other, "inventory");
    ASSERT_NE(otherCall, nullptr);
    EXPECT_EQ(agent().getExitCallIdForBusinessTransaction(bt, otherCall), nullptr);
    EXPECT_EQ(agent().getExitCallIdForBusinessTransaction(other, otherCall), otherCall);
    vln_exitcall_end(otherCall);
    vln_bt_end(other);
    vln_exitcall_end(exitCall);
    EXPECT_STREQ(vln_exitcall_get_correlation_header(exitCall), "notxdetect=true");
    // The ended exit call stays known to its transaction's call graph.
    EXPECT_NE(agent().getExitCallIdForBusinessTransaction(bt, exitCall), nullptr);
    vln_bt_end(bt);
}

// Threads that ask for the header at once all get the one text the core wrote, fetched once.
TEST_F(NativeTransactionsTest, ThreadsAskingForTheHeaderAtOnceShareOneFetch) {
    startEnabledAgent();
    vln_bt_handle bt = vln_bt_begin("checkout", nullptr);
    vln_exitcall_handle exitCall = vln_exitcall_begin(bt, kBackend);
    ASSERT_NE(exitCall, nullptr);
    constexpr int kThreads = 4;
    std::atomic<int> ready{0};
    std::vector<const char*> read(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < kThreads) {
            }
            read[t] = vln_exitcall_get_correlation_header(exitCall);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const char* header : read) {
        EXPECT_EQ(header, read.front());
    }
    EXPECT_EQ(agentLog_->count("will use correlation header \"" + std::string(read.front()) + "\""), 1u);
    vln_exitcall_end(exitCall);
    vln_bt_end(bt);
}

TEST_F(NativeTransactionsTest, TheCallsOnARunningExitCallReachItsCoreExitCall) {
    startEnabledAgent();
    vln_bt_handle bt = vln_bt_begin("checkout", nullptr);
    ASSERT_NE(bt, nullptr);
    std::vector<vln_exitcall_handle> exitCalls;
    for (int i = 0; i < 5; ++i) {
        exitCalls.push_back(vln_exitcall_begin(bt, kBackend));
        ASSERT_NE(exitCalls.back(), nullptr);
    }
    const auto core = [](vln_exitcall_handle exitCall) { return static_cast<agent::ExitCall*>(exitCall); };
    EXPECT_EQ(vln_exitcall_set_details(exitCalls[0], "select * from orders"), 0);
    vln_exitcall_override_start_time_ms(exitCalls[0], 1'500'000'000'000);
    EXPECT_EQ(core(exitCalls[0])->details(), "select * from orders");
    EXPECT_EQ(core(exitCalls[0])->startTimeMillis(), 1'500'000'000'000);

    // Each form of error, one exit call each: an exit call keeps its first error's message.
    agent::StackTraceData trace;
    trace.frames.push_back(agent::MethodInfo{"Orders", "load", "orders.cpp", 12});
    vln_exitcall_add_error(exitCalls[1], VLN_LEVEL_ERROR, "lock wait timeout", 0);
    agent().addErrorToExitCall(exitCalls[2], "deadlock", trace, false);
    agent().addHttpErrorToExitCall(exitCalls[3], "HTTP 503", "unavailable", 503, false);
    agent().addHttpErrorToExitCall(exitCalls[4], "gateway timeout", trace, 504, false);
    EXPECT_EQ(core(exitCalls[1])->errorMessage(), "lock wait timeout");
    EXPECT_EQ(core(exitCalls[2])->errorMessage(), "deadlock");
    EXPECT_EQ(core(exitCalls[3])->errorMessage(), "unavailable");
    EXPECT_EQ(core(exitCalls[4])->errorMessage(), "gateway timeout");
    for (vln_exitcall_handle exitCall : exitCalls) {
        vln_exitcall_end(exitCall);
    }
    vln_bt_end(bt);
}

// Transactions end under the shared agent lock, so the application's end and the end of the
// last exit call can meet: whichever comes second removes the transaction, exactly once.
TEST_F(NativeTransactionsTest, ATransactionAndItsLastExitCallEndingTogetherLeaveNothingBehind) {
    startEnabledAgent();
    raceOnTransactionWithExitCall([](vln_bt_handle, vln_exitcall_handle exitCall) { vln_exitcall_end(exitCall); },
                                  [](vln_bt_handle bt, vln_exitcall_handle) { vln_bt_end(bt); },
                                  [&](int round, vln_bt_handle bt, vln_exitcall_handle exitCall) {
                                      ASSERT_FALSE(holdsTransaction(bt)) << round;
                                      ASSERT_FALSE(holdsExitCall(exitCall)) << round;
                                      ASSERT_EQ(agentLog_->count(kCoreStop), static_cast<std::size_t>(round + 1))
                                          << round;
                                  });
}

// An exit call begun while the application ends its transaction is either refused or waited
// for: the transaction never ends in the core with a call still running, nor stays behind.
TEST_F(NativeTransactionsTest, AnExitCallBegunWhileItsTransactionEndsIsRefusedOrWaitedFor) {
    startEnabledAgent();
    vln_exitcall_handle second = nullptr;
    raceOnTransactionWithExitCall(
        [&](vln_bt_handle bt, vln_exitcall_handle) { second = vln_exitcall_begin(bt, kBackend); },
        [](vln_bt_handle bt, vln_exitcall_handle exitCall) {
            vln_exitcall_end(exitCall);
            vln_bt_end(bt);
        },
        [&](int round, vln_bt_handle bt, vln_exitcall_handle) {
            if (second != nullptr) {
                ASSERT_TRUE(holdsTransaction(bt)) << round;
                ASSERT_EQ(agentLog_->count(kCoreStop), static_cast<std::size_t>(round)) << round;
                vln_exitcall_end(second);
            }
            ASSERT_FALSE(holdsTransaction(bt)) << round;
            ASSERT_EQ(agentLog_->count(kCoreStop), static_cast<std::size_t>(round + 1)) << round;
        });
}

// Two ends of one transaction at once, the application's on two threads or the application's
// and the purge's drop: the handle's one look-up lets one of them take it, and the core's
// request ends exactly once, stopped or dropped.
TEST_F(NativeTransactionsTest, TwoEndsOfOneTransactionAtOnceEndItInTheCoreOnce) {
    startEnabledAgent();
    struct EndCase {
        const char* name;
        std::function<void(vln_bt_handle)> otherEnd;
    };
    const std::vector<EndCase> cases = {
        {"application twice", [](vln_bt_handle bt) { vln_bt_end(bt); }},
        {"application and purge", [this](vln_bt_handle bt) { agent().dropBusinessTransaction(bt); }},
    };
    constexpr int kRounds = 100;
    std::size_t ended = 0;
    for (const EndCase& row : cases) {
        for (int round = 0; round < kRounds; ++round) {
            vln_bt_handle bt = vln_bt_begin("checkout", nullptr);
            ASSERT_NE(bt, nullptr);
            std::atomic<bool> go{false};
            std::thread other([&] {
                while (!go) {
                }
                row.otherEnd(bt);
            });
            go = true;
            vln_bt_end(bt);
            other.join();
            ++ended;
            ASSERT_FALSE(holdsTransaction(bt)) << row.name << " " << round;
            ASSERT_EQ(agentLog_->count(kCoreStop) + agentLog_->count("Dropping BT with correlationHeader"), ended)
                << row.name << " " << round;
        }
    }
}

TEST_F(NativeTransactionsTest, ManyThreadsBeginAndEndTransactionsAndExitCallsSideBySide) {
    startEnabledAgent();
    constexpr int kThreads = 6;
    constexpr int kRounds = 100;
    std::atomic<int> begun{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string name = "job-" + std::to_string(t % 3);
            for (int round = 0; round < kRounds; ++round) {
                vln_bt_handle bt = vln_bt_begin(name.c_str(), nullptr);
                if (bt == nullptr) {
                    continue;
                }
                ++begun;
                vln_exitcall_handle exitCall = vln_exitcall_begin(bt, kBackend);
                vln_exitcall_set_details(exitCall, "select 1");
                vln_bt_add_user_data(bt, "round", std::to_string(round).c_str());
                vln_exitcall_end(exitCall);
                vln_bt_end(bt);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(begun, kThreads * kRounds);
}

}  // namespace
}  // namespace vln
