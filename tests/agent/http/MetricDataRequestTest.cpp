// The minute's metric upload sent through the real transport to the controller stand-in: what
// the body carries and when, and that every minute's values go out exactly once, also when
// the next minute's run aborts an upload still in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppAgentMetricData.pb.h"
#include "agent/http/AgentControllerSession.h"
#include "agent/http/Client.h"
#include "agent/http/MetricDataRequest.h"
#include "agent/http/SlotSending.h"
#include "agent/metrics/MetricRegistry.h"
#include "tests/agent/http/AgentLockDelegate.h"
#include "tests/agent/http/FrameworkTestSupport.h"
#include "tests/agent/http/HttpTestSupport.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/ManualClock.h"
#include "tests/support/MetricRegistrationAnswer.h"

namespace vln {
namespace test {
namespace {

using agent::http::MetricDataRequest;
using velanor::pb::Agent::MetricDataResponse;
using namespace std::chrono_literals;

constexpr std::int64_t kMinute = 60000;
// A whole minute of the wall clock.
constexpr std::int64_t kMinuteStart = 1700000040000;
constexpr std::int64_t kOrdersId = 41;
constexpr char kOrders[] = "Custom Metrics|Orders";
constexpr char kMetricUploadPath[] = "/controller/instance/17/metrics_PB_2";

StandInResponse metricDataAnswer(std::int64_t controllerTimestamp) {
    MetricDataResponse response;
    response.set_issuccess(true);
    response.set_controllertimestamp(controllerTimestamp);
    return StandInResponse::protobuf(response);
}

// The minute's total of the orders metric in an upload; none when it carries no value.
std::optional<std::int64_t> orders(const velanor::pb::Agent::MetricDataRequest& upload) {
    for (const auto& metric : upload.data()) {
        if (metric.metricid() == kOrdersId) {
            return metric.sum();
        }
    }
    return std::nullopt;
}

class MetricDataRequests : public ::testing::Test {
protected:
    MetricDataRequests()
        : client(delegate, controllerAt(controller), analyticsAt(controller), logger),
          state(std::make_shared<AgentStateOf>(logger, clock)) {
        state->session->instanceId = "17";
        state->session->accountKey = "acct-key";
        state->agentIdentity->nodeId = 1234;
        handle = state->metricRegistry->addMetric(std::make_shared<const std::string>(kOrders),
                                                  agent::MetricAggregatorType::SUM, agent::MetricTimeRollupType::SUM,
                                                  agent::MetricClusterRollupType::COLLECTIVE,
                                                  agent::MetricHoleHandlingType::REGULAR_COUNTER);
        state->metricRegistry->onMetricsRegistered(metricRegistrationAnswer({{kOrders, kOrdersId}}));
    }

    void report(std::int64_t value) {
        agent::SharedAgentLock hold(delegate.lock);
        state->metricRegistry->reportMetric(handle, value);
    }

    // A minute's run, as the sender does it: an upload still in flight is aborted, otherwise a
    // new one is built (the rollup) and sent.
    void minuteRun() {
        agent::ExclusiveAgentLock hold(delegate.lock);
        minuteRun(hold);
    }
    void minuteRun(agent::AgentLockExclusive) {
        agent::http::RequestSlot& slot = state->session->metricDataSlot;
        if (slot.inFlight()) {
            MetricDataRequest::abortInFlight(*state->session);
            return;
        }
        agent::http::sendInSlot(slot, std::make_shared<MetricDataRequest>(client, agentDelegate, state), client);
    }

    // The bodies the stand-in has received, in order.
    std::vector<velanor::pb::Agent::MetricDataRequest> uploads() const {
        std::vector<velanor::pb::Agent::MetricDataRequest> bodies;
        for (const RecordedRequest& request : controller.requests()) {
            bodies.emplace_back();
            EXPECT_TRUE(request.parseBody(bodies.back()));
        }
        return bodies;
    }

    bool slotInFlight() {
        agent::ExclusiveAgentLock hold(delegate.lock);
        return state->session->metricDataSlot.inFlight();
    }

    CapturingLogger logger;
    ManualClock clock{kMinuteStart + 250};
    AgentLockDelegate delegate;
    RecordingAgentDelegate agentDelegate;
    ControllerStandIn controller;
    agent::http::Client client;
    std::shared_ptr<AgentStateOf> state;
    void* handle = nullptr;
};

TEST_F(MetricDataRequests, PostsTheMinuteThatEndedForTheNodeAndStartsANewOne) {
    controller.respond(kMetricUploadPath, metricDataAnswer(kMinuteStart + 5000));
    report(5);
    report(7);

    minuteRun();
    ASSERT_TRUE(delegate.waitForCompletions(1));
    // The answer moved the skew onto the controller's clock.
    EXPECT_EQ(state->session->timeSkew(), 4750);
    clock.setWallMillis(kMinuteStart + kMinute + 250);
    minuteRun();
    ASSERT_TRUE(delegate.waitForCompletions(2));

    const RecordedRequest first = controller.requests().at(0);
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.header("Content-Type"), "application/x-protobuf");
    const auto bodies = uploads();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0].nodeid(), 1234);
    EXPECT_EQ(bodies[0].accountkey(), "acct-key");
    EXPECT_EQ(bodies[0].skewadjustedtimestamp(), kMinuteStart - kMinute);
    EXPECT_EQ(orders(bodies[0]), 12);
    EXPECT_EQ(bodies[1].skewadjustedtimestamp(), kMinuteStart);
    EXPECT_EQ(orders(bodies[1]).value_or(0), 0);
    EXPECT_TRUE(logger.contains("Metric data request:\n{"));
    EXPECT_FALSE(slotInFlight());
}

TEST(MetricDataStamp, IsTheStartOfTheMinuteBeforeTheOneHoldingTheControllersNow) {
    constexpr std::int64_t kNoon = 1700049600000;  // 12:00:00.000 of some day
    const struct {
        std::int64_t adjustedNow;
        std::int64_t stamp;
    } cases[] = {
        {kNoon, kNoon - kMinute},
        {kNoon + kMinute - 1, kNoon - kMinute},
        {kNoon + kMinute, kNoon},
        {kNoon + 1000 - 2000, kNoon - 2 * kMinute},
        // An absurd controller clock may not overflow the arithmetic.
        {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min() / kMinute * kMinute},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adjustedNow);
        EXPECT_EQ(MetricDataRequest::previousMinuteStart(c.adjustedNow), c.stamp);
    }
}

TEST_F(MetricDataRequests, TheStampFollowsTheControllersClock) {
    velanor::pb::Agent::MetricDataResponse skew;
    skew.set_controllertimestamp(kMinuteStart + 250 - 30000);
    state->session->updateTimeSkew(skew, agentDelegate);
    controller.respond(kMetricUploadPath, metricDataAnswer(kMinuteStart));

    minuteRun();
    ASSERT_TRUE(delegate.waitForCompletions(1));

    EXPECT_EQ(uploads().at(0).skewadjustedtimestamp(), kMinuteStart - 2 * kMinute);
}

// The next minute's run finds the upload unanswered: the aborted exchange sends one
// replacement with the values gathered since the aborted upload's rollup.
TEST_F(MetricDataRequests, AnAbortedUploadIsReplacedOnceWithTheValuesGatheredSince) {
    controller.respondOnce(kMetricUploadPath, metricDataAnswer(kMinuteStart).after(10s));
    controller.respondOnce(kMetricUploadPath, metricDataAnswer(kMinuteStart));
    report(5);
    minuteRun();
    ASSERT_TRUE(controller.waitForRequests(1));
    report(7);

    minuteRun();
    ASSERT_TRUE(delegate.waitForCompletions(2));

    const auto bodies = uploads();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(orders(bodies[0]), 5);
    EXPECT_EQ(orders(bodies[1]), 7);
    EXPECT_EQ(logger.count("Sending new Metric data request after abort"), 1u);
    EXPECT_FALSE(slotInFlight());
}

// The abort comes when the answer is already on its way to the completion, which waits for the
// agent lock that the run holds. That answer's completion sends the replacement instead, so
// the next minute's run does not roll two minutes into one upload.
TEST_F(MetricDataRequests, AnAbortThatComesAfterTheAnswerStillGetsOneReplacement) {
    controller.respond(kMetricUploadPath, metricDataAnswer(kMinuteStart));
    report(5);
    {
        agent::ExclusiveAgentLock hold(delegate.lock);
        minuteRun(hold);
        ASSERT_TRUE(delegate.waitForArrivals(1));
        state->metricRegistry->reportMetric(handle, 7);
        minuteRun(hold);
    }
    ASSERT_TRUE(delegate.waitForCompletions(2));
    report(11);
    minuteRun();
    ASSERT_TRUE(delegate.waitForCompletions(3));

    const auto bodies = uploads();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(orders(bodies[0]), 5);
    EXPECT_EQ(orders(bodies[1]), 7);
    EXPECT_EQ(orders(bodies[2]), 11);
    EXPECT_EQ(logger.count("Sending new Metric data request after abort"), 1u);
}

}  // namespace
}  // namespace test
}  // namespace vln
