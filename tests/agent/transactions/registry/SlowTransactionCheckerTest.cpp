// The slow-request checker on manual time: one timer armed for the earliest request to become
// slow, in-flight snapshots of the requests still running at their moment, and nothing kept
// alive or started twice.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/backends/CorrelationHeader.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"
#include "agent/transactions/registry/SlowTransactionChecker.h"
#include "tests/support/RegistryHandover.h"
#include "tests/support/TestAppAgentState.h"
#include "tests/support/TextOf.h"
#include "tests/support/TransactionRecords.h"

namespace vln {
namespace agent {
namespace {

using namespace std::chrono_literals;
using test::addressOf;

constexpr std::int32_t kInflightSlowSession = 5;

// A request whose transaction's slow threshold is the one the test gives.
class ThresholdContext : public BusinessTransactionContext {
public:
    ThresholdContext(std::unique_ptr<CorrelationHeader> header, std::shared_ptr<AppAgentState> state,
                     std::int64_t threshold)
        : BusinessTransactionContext(std::move(header), std::move(state), "Unknown"), threshold_(threshold) {}

    std::int64_t getBtSlowThreshold() const override { return threshold_; }

private:
    const std::int64_t threshold_;
};

class SlowTransactionCheckerTest : public ::testing::Test {
protected:
    // A started request, handed to the checker.
    std::shared_ptr<BusinessTransactionContext> request(std::int64_t threshold) {
        auto made = test::withRegistrySettings(std::make_shared<ThresholdContext>(
            std::make_unique<CorrelationHeader>("", test::TestAppAgentState::kTierId, state->logger), state,
            threshold));
        made->setBt(transaction, {});
        made->start();
        checker().scheduleBTContext(made);
        return made;
    }

    SlowTransactionChecker& checker() { return state->businessTransactionRegistry->slowTransactionChecker(); }
    test::CapturingLogger& log() { return state->capturedLog(); }
    // The checker asks for samples of the request that went slow, never for the plain kind.
    int samplings() const {
        EXPECT_EQ(state->delegate().callGraphSamplings.load(), 0);
        return state->delegate().asyncCallGraphSamplings.load();
    }
    void* sampled() const { return state->delegate().sampledContext.load(); }
    bool timerArmed() const {
        const std::vector<std::string> armed = state->time().armedActions();
        return std::find(armed.begin(), armed.end(), SlowTransactionChecker::SLOW_REQUEST_TIMER_STRING) != armed.end();
    }
    static bool slowSnapshot(const BusinessTransactionContext& context) {
        return context.hasSnapshot() && context.snapshotTrigger() == kInflightSlowSession;
    }

    std::shared_ptr<test::TestAppAgentState> state = std::make_shared<test::TestAppAgentState>();
    std::shared_ptr<BusinessTransaction> transaction =
        std::make_shared<BusinessTransaction>(*state, test::registeredRecord("Checkout", "WEB", 7), false);
};

TEST_F(SlowTransactionCheckerTest, ALaterRequestWaitsForTheFiringOfTheEarlierOneWhichRearmsForIt) {
    auto first = request(400);
    state->time().advance(10ms);
    auto second = request(400);
    EXPECT_EQ(log().count("scheduling new timer with timeout 400"), 1u);

    state->time().advance(389ms);
    EXPECT_FALSE(first->hasSnapshot());
    state->time().advance(1ms);
    EXPECT_TRUE(slowSnapshot(*first));
    EXPECT_EQ(first->snapshotType(), BT_SNAPSHOT_ORIGINATING);
    EXPECT_FALSE(second->hasSnapshot());
    EXPECT_EQ(samplings(), 1);
    EXPECT_EQ(sampled(), first.get());
    EXPECT_TRUE(log().contains("starting slow snapshot for ctx " + addressOf(first.get())));
    EXPECT_TRUE(log().contains("starting next timer for " + addressOf(second.get()) + " with timeout 10"));

    state->time().advance(10ms);
    EXPECT_TRUE(slowSnapshot(*second));
    EXPECT_EQ(samplings(), 2);
    EXPECT_EQ(sampled(), second.get());
    EXPECT_FALSE(timerArmed());
}

TEST_F(SlowTransactionCheckerTest, AnEarlierDeadlineRearmsTheTimer) {
    auto late = request(300);
    auto early = request(100);
    EXPECT_EQ(log().count("scheduling new timer with timeout 300"), 1u);
    EXPECT_EQ(log().count("scheduling new timer with timeout 100"), 1u);
    state->time().advance(100ms);
    EXPECT_TRUE(slowSnapshot(*early));
    EXPECT_FALSE(late->hasSnapshot());
    state->time().advance(200ms);
    EXPECT_TRUE(slowSnapshot(*late));
}

// A request handed over while a firing goes through the due ones is not held, and becomes slow
// at its deadline whether that comes before or after the next entry the firing re-arms for.
TEST_F(SlowTransactionCheckerTest, ARequestHandedOverDuringAFiringIsNotHeldAndBecomesSlowAtItsDeadline) {
    struct Case {
        const char* name;
        std::int64_t queuedThreshold;
        std::int64_t handedOverThreshold;
    };
    const Case cases[] = {
        {"handed over, due before the queued one", 400, 50},
        {"handed over, due after the queued one", 120, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = request(100);
        auto queued = request(c.queuedThreshold);
        std::shared_ptr<BusinessTransactionContext> handedOver;
        state->delegate().onAsyncSampling = [&](void*) {
            if (!handedOver) {
                handedOver = request(c.handedOverThreshold);
            }
        };
        state->time().advance(100ms);
        ASSERT_TRUE(slowSnapshot(*first));
        ASSERT_TRUE(handedOver);

        const std::int64_t last = std::max(c.queuedThreshold, 100 + c.handedOverThreshold);
        for (std::int64_t elapsed = 101; elapsed <= last; ++elapsed) {
            state->time().advance(1ms);
            ASSERT_EQ(elapsed >= 100 + c.handedOverThreshold, slowSnapshot(*handedOver)) << "at " << elapsed << " ms";
            ASSERT_EQ(elapsed >= c.queuedThreshold, slowSnapshot(*queued)) << "at " << elapsed << " ms";
        }
        EXPECT_FALSE(timerArmed());
    }
}

// A request that ended is no longer watched: neither its line nor its entry waits for its
// deadline, whether its context went or something still holds it.
TEST_F(SlowTransactionCheckerTest, EndedRequestsLeaveTheWatchAtTheirEndAndSnapshottedOnesAreLeftAlone) {
    auto released = request(200);
    auto stoppedButHeld = request(200);
    auto snapshotted = request(200);
    snapshotted->setNeedSnapshot();
    std::weak_ptr<BusinessTransactionContext> gone = released;
    released.reset();
    EXPECT_TRUE(gone.expired()) << "the checker keeps requests alive";
    test::stopRequest(*stoppedButHeld);

    state->time().advance(200ms);
    EXPECT_FALSE(log().contains("Memory for BT context is already released, cannot start slow snapshot."));
    EXPECT_FALSE(log().contains("starting slow snapshot for ctx " + addressOf(stoppedButHeld.get())));
    EXPECT_EQ(log().count("starting slow snapshot for ctx "), 1u);
    EXPECT_EQ(snapshotted->snapshotTrigger(), 0);
    EXPECT_EQ(samplings(), 0);
    EXPECT_FALSE(timerArmed());
}

// The timer stays armed for a request that ended: its firing finds nothing due and re-arms for
// the next running one, or disarms when none is left.
TEST_F(SlowTransactionCheckerTest, AFiringForARequestThatEndedRearmsForTheNextRunningOne) {
    request(100);  // ended at once
    auto running = request(300);
    state->time().advance(100ms);
    EXPECT_EQ(log().count("starting slow snapshot for ctx "), 0u);
    EXPECT_TRUE(log().contains("starting next timer for " + addressOf(running.get()) + " with timeout 200"));
    state->time().advance(200ms);
    EXPECT_TRUE(slowSnapshot(*running));

    request(100);
    state->time().advance(100ms);
    EXPECT_TRUE(log().contains("slow timer fired with no bts in queue"));
    EXPECT_FALSE(timerArmed());
}

// A stall of the host can make every running request due at once: the threads handing requests
// over meanwhile must not wait for all of them.
TEST_F(SlowTransactionCheckerTest, AFiringTakesABoundedShareOfTheDueRequestsAndLeavesTheRestToTheNext) {
    const std::size_t burst = SlowTransactionChecker::kFiringBound + 500;
    std::vector<std::shared_ptr<BusinessTransactionContext>> running;
    for (std::size_t n = 0; n < burst; ++n) {
        running.push_back(request(200));
    }
    auto last = request(201);
    const std::string starting = "starting slow snapshot for ctx ";

    state->time().advance(200ms);
    EXPECT_EQ(log().count(starting), SlowTransactionChecker::kFiringBound);
    EXPECT_TRUE(timerArmed());
    state->time().advance(1ms);
    EXPECT_EQ(log().count(starting), burst + 1);
    EXPECT_TRUE(log().contains(starting + addressOf(last.get())));
    EXPECT_FALSE(timerArmed());
}

TEST_F(SlowTransactionCheckerTest, RequestsWithoutThresholdAreNotWatchedAndAnEmptyFiringDisarms) {
    auto unwatched = request(0);
    EXPECT_FALSE(timerArmed());
    state->time().advance(10min);
    EXPECT_FALSE(unwatched->hasSnapshot());

    checker().timerFired();
    EXPECT_TRUE(log().contains("slow timer fired with no bts in queue"));
    EXPECT_FALSE(timerArmed());
}

// Threads hand their requests over to queues of their own: however the deadlines fall among
// them, the timer follows the earliest, and each request becomes slow at its own deadline.
TEST_F(SlowTransactionCheckerTest, RequestsOfManyThreadsEachBecomeSlowAtTheirOwnDeadline) {
    // Within the minute's limit of originating snapshots.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2;
    std::vector<std::shared_ptr<BusinessTransactionContext>> requests(kThreads * kPerThread);
    std::vector<std::int64_t> thresholds(requests.size());
    for (std::size_t i = 0; i < thresholds.size(); ++i) {
        // Apart over 10..115 ms, neither in thread nor in hand-over order.
        thresholds[i] = 10 + 15 * static_cast<std::int64_t>((i * 3) % 8);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::size_t index = static_cast<std::size_t>(t * kPerThread + i);
                requests[index] = request(thresholds[index]);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    for (std::int64_t elapsed = 1; elapsed <= 115; ++elapsed) {
        state->time().advance(1ms);
        for (std::size_t i = 0; i < requests.size(); ++i) {
            ASSERT_EQ(elapsed >= thresholds[i], slowSnapshot(*requests[i]))
                << "request " << i << " with threshold " << thresholds[i] << " at " << elapsed << " ms";
        }
    }
    EXPECT_EQ(static_cast<int>(requests.size()), samplings());
    EXPECT_FALSE(timerArmed());
}

// Threads hand requests over and end them while firings take them: every request still running at
// its deadline is taken, however the firings fell among the hand-overs and ends, with at most one
// line a request.
TEST_F(SlowTransactionCheckerTest, RequestsHandedOverWhileFiringsRunAreEachTakenOnce) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    std::vector<std::shared_ptr<BusinessTransactionContext>> running(kThreads);
    std::atomic<int> handingOver{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 1; n < kPerThread; ++n) {
                request(1 + n % 7);  // ended at once, or after the firing that took it
            }
            running[static_cast<std::size_t>(t)] = request(5);
            --handingOver;
        });
    }
    while (handingOver.load() > 0) {
        state->time().advance(1ms);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    state->time().advance(10ms);

    EXPECT_LE(log().count("Memory for BT context is already released, cannot start slow snapshot.") +
                  log().count("starting slow snapshot for ctx "),
              static_cast<std::size_t>(kThreads * kPerThread));
    for (const auto& request : running) {
        EXPECT_TRUE(log().contains("starting slow snapshot for ctx " + addressOf(request.get())));
    }
    EXPECT_FALSE(timerArmed());
}

// The watch runs on the steady clock: a step of the wall clock by ten thresholds, forward or back,
// while requests run neither makes one slow before its threshold nor keeps one from being slow at
// it, whether the request started before the step or after it.
TEST_F(SlowTransactionCheckerTest, AStepOfTheWallClockNeitherHastensNorHoldsBackASlowRequest) {
    for (const std::int64_t step : {2000, -2000}) {
        SCOPED_TRACE(step);
        auto first = request(200);
        state->time().advance(50ms);
        auto beforeStep = request(200);
        state->time().clock().setWallMillis(state->time().clock().wallMillis() + step);
        state->time().advance(50ms);
        auto afterStep = request(200);
        for (std::int64_t elapsed = 101; elapsed <= 300; ++elapsed) {
            state->time().advance(1ms);
            ASSERT_EQ(elapsed >= 200, slowSnapshot(*first)) << "at " << elapsed << " ms";
            ASSERT_EQ(elapsed >= 250, slowSnapshot(*beforeStep)) << "at " << elapsed << " ms";
            ASSERT_EQ(elapsed >= 300, slowSnapshot(*afterStep)) << "at " << elapsed << " ms";
        }
        EXPECT_FALSE(timerArmed());
    }
}

// A firing whose run was already queued when a hand-over re-armed the timer (a re-arm cannot
// recall it) finds the hand-over's deadline armed, still to come. Taking every request due by
// that deadline made requests that had run for microseconds slow, reported with a time taken of
// 0; the firing takes none early and re-arms for the earliest.
TEST_F(SlowTransactionCheckerTest, AFiringBeforeTheArmedDeadlineTakesNoRequestEarly) {
    auto running = request(200);
    checker().timerFired();
    EXPECT_FALSE(running->hasSnapshot());
    EXPECT_TRUE(timerArmed());
    state->time().advance(199ms);
    EXPECT_FALSE(running->hasSnapshot());
    state->time().advance(1ms);
    EXPECT_TRUE(slowSnapshot(*running));
}

// Nothing would queue the snapshot of a request that has stopped.
TEST_F(SlowTransactionCheckerTest, AStoppedRequestTakesNoSlowSnapshotAndIsNotSampled) {
    auto stopped = request(100);
    test::stopRequest(*stopped);
    ASSERT_EQ(stopped->state(), BusinessTransactionContext::STOPPED);
    state->time().advance(100ms);
    EXPECT_FALSE(stopped->hasSnapshot());
    EXPECT_EQ(samplings(), 0);
}

}  // namespace
}  // namespace agent
}  // namespace vln
