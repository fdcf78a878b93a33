// The whole agent at the application's exit and restarts: stopping while the controller is out
// of reach, and initialising and terminating the SDK again and again while application threads
// go on calling it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/sdk/WholeAgentFixture.h"
#include "tests/support/OrderRequest.h"
#include "tests/support/ThreadCount.h"
#include "velanor.h"

namespace vln {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using namespace test;

// The agent registered and running, then its controller stops answering: every exchange from
// then on is held by the gate until the test opens it.
class ExitWholeAgentTest : public WholeAgentTest {
protected:
    void startAndLoseTheController(bool flush) {
        vln_config_set_flush_metrics_on_shutdown(config_, flush ? 1 : 0);
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_TRUE(passTo(minutes(1)));
        standIn_.setDefaultResponse(StandInResponse::dropConnection().heldBy(gate_));
        for (const std::string& path : {kConfigPath, kMetricDataPath, kEventDataPath}) {
            standIn_.respond(path, StandInResponse::dropConnection().heldBy(gate_));
        }
        advanceTo(minutes(2));  // the poll, the metric upload and the events of the minute go out
        ASSERT_TRUE(gate_->waitUntilHolding(1));
    }

    // Terminates the SDK on a thread of its own, as the application's exit would. The agent's
    // logger goes with the agent, so whether the stop cancelled the exchanges is noted on the way.
    std::future<void> terminate() {
        agentLog_->onLine("Cancelled pending http requests", [this] { cancelled_ = true; });
        return std::async(std::launch::async, [] { vln_sdk_term(); });
    }

    std::shared_ptr<StandInGate> gate_ = std::make_shared<StandInGate>();
    std::atomic<bool> cancelled_{false};
};

TEST_F(ExitWholeAgentTest, TermWithoutFlushAbortsTheExchangesTheControllerHolds) {
    ASSERT_NO_FATAL_FAILURE(startAndLoseTheController(false));
    const std::size_t held = gate_->holding();

    auto term = terminate();
    ASSERT_EQ(term.wait_for(kProgressBound), std::future_status::ready);
    // The agent closed every held exchange itself; the controller never answered one. More
    // exchanges than those counted may have reached the gate before the term, and the stand-in
    // sees each close in its own time: the gate empties as it does.
    EXPECT_TRUE(standIn_.waitForAbandonedExchanges(held));
    EXPECT_TRUE(gate_->waitUntilHoldingNone());
    EXPECT_TRUE(cancelled_);
    gate_->release();
}

TEST_F(ExitWholeAgentTest, TermWithFlushAwaitsTheHeldExchangesUntilTheyEnd) {
    ASSERT_NO_FATAL_FAILURE(startAndLoseTheController(true));

    auto term = terminate();
    // Still waiting while the controller holds the exchanges: a flush awaits them (each is
    // bounded by the transport's time-out, which the gate's release stands in for here).
    EXPECT_EQ(term.wait_for(milliseconds(200)), std::future_status::timeout);
    gate_->release();
    ASSERT_EQ(term.wait_for(kProgressBound), std::future_status::ready);
    EXPECT_EQ(standIn_.abandonedExchangeCount(), 0u);
    EXPECT_FALSE(cancelled_);
}

class RefusedExitTest : public ExitWholeAgentTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RefusedExitTest, TermReturnsWhenTheControllerRefusesConnections) {
    vln_config_set_flush_metrics_on_shutdown(config_, GetParam() ? 1 : 0);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(passTo(minutes(1)));
    standIn_.stop();  // connections refused from here on
    ASSERT_TRUE(passTo(minutes(3)));
    vln_custom_metric_report(nullptr, kMetricPath.c_str(), 1);
    auto term = terminate();
    ASSERT_EQ(term.wait_for(kProgressBound), std::future_status::ready);
    EXPECT_EQ(cancelled_, !GetParam());
}

INSTANTIATE_TEST_SUITE_P(Flush, RefusedExitTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WithFlush" : "WithoutFlush"); });

// What an application thread does until told to stop: transactions with an exit call, custom
// metric values and events, each call allowed to fail while the SDK is not initialised.
void callUntil(const std::atomic<bool>& stop, std::atomic<std::size_t>& accepted) {
    while (!stop.load()) {
        accepted += runOrderRequest("Checkout") ? 1 : 0;
        vln_custom_metric_report(nullptr, kMetricPath.c_str(), 1);
        vln_custom_event_end(vln_custom_event_start(nullptr, VLN_EVENT_SEVERITY_INFO, "cycle", "running"));
    }
}

TEST_F(StandInAgentTest, InitAndTermCyclesWhileApplicationThreadsCallLeaveNoThreadBehind) {
    vln_config_set_init_timeout_ms(config_, 10000);
    // The first cycle starts the process-wide HTTP worker pool, which stays.
    ASSERT_EQ(vln_sdk_init(config_), 0);
    vln_sdk_term();
    const std::size_t before = threadsOfThisProcess();

    constexpr std::size_t kThreads = 4;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> accepted{0};
    std::vector<std::thread> application;
    for (std::size_t i = 0; i < kThreads; ++i) {
        application.emplace_back([&] { callUntil(stop, accepted); });
    }
    for (int cycle = 0; cycle < 5; ++cycle) {
        EXPECT_EQ(vln_sdk_init(config_), 0);
        vln_backend_declare("DB", "orders-db");
        vln_backend_set_identifying_property("orders-db", "HOST", "db1");
        vln_backend_add("orders-db");
        vln_custom_metric_add(nullptr, kMetricPath.c_str(), VLN_TIME_ROLLUP_TYPE_AVERAGE,
                              VLN_CLUSTER_ROLLUP_TYPE_COLLECTIVE, VLN_HOLE_HANDLING_TYPE_REGULAR_COUNTER);
        // Terminate only once the threads had transactions of this agent.
        const std::size_t seen = accepted.load();
        const auto deadline = std::chrono::steady_clock::now() + kProgressBound;
        while (accepted.load() < seen + 50 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_GE(accepted.load(), seen + 50);
        vln_sdk_term();
    }
    stop = true;
    for (auto& thread : application) {
        thread.join();
    }
    EXPECT_EQ(threadsOfThisProcess(), before);
}

}  // namespace
}  // namespace vln
