// Requests of the framework sent through the real transport to the stand-in: the connection
// back-off builds up and ends with real exchanges, a stopping agent's cancel returns at once,
// and a session may go while its requests are still out.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "AppAgentMetricData.pb.h"
#include "agent/http/Client.h"
#include "tests/agent/http/FrameworkTestSupport.h"
#include "tests/agent/http/HttpTestSupport.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/ManualClock.h"

namespace vln {
namespace test {
namespace {

using agent::http::Client;
using velanor::pb::Agent::MetricDataResponse;
using namespace std::chrono_literals;

class SessionExchange : public ::testing::Test {
protected:
    SessionExchange()
        : client(delegate, controllerAt(controller), analyticsAt(controller), logger),
          state(std::make_shared<AgentStateOf>(logger, clock)) {}

    // Builds, parks and sends a metric data request as the agent's sender does, under the
    // lock that the completions take.
    void send() {
        std::lock_guard<std::mutex> lock(delegate.lock());
        auto& slot = state->session->metricDataSlot;
        slot.request = std::make_shared<TestProtobufKind<MetricDataResponse>>(agentDelegate, state, calls);
        slot.pendingRequest = client.sendRequest(slot.request);
    }

    void sendAndWait() {
        const std::size_t before = delegate.deliveries();
        send();
        ASSERT_TRUE(delegate.waitForDeliveries(before + 1));
    }

    agent::http::ConnectionBackoffHelper& backoff() { return *state->connectionBackoffHelper; }

    CapturingLogger logger;
    ManualClock clock;
    CompletingDelegate delegate;
    RecordingAgentDelegate agentDelegate;
    HandlerCalls calls;
    ControllerStandIn controller;
    Client client;
    std::shared_ptr<AgentStateOf> state;
};

TEST_F(SessionExchange, FailedExchangesBuildTheBackOffAndOneParsedAnswerEndsIt) {
    controller.respond(kMetricDataPath, StandInResponse::withStatus(503));
    for (int i = 0; i < 5; ++i) {
        sendAndWait();
    }
    EXPECT_EQ(calls.errors, std::vector<int>(5, 503));
    EXPECT_TRUE(backoff().isConnectionLimitInEffect());
    EXPECT_TRUE(backoff().isRequestSkipped());
    EXPECT_FALSE(backoff().isRequestSkipped());

    MetricDataResponse refusal;
    refusal.set_controllertimestamp(1);
    refusal.set_issuccess(false);
    controller.respond(kMetricDataPath, StandInResponse::protobuf(refusal));
    sendAndWait();

    EXPECT_EQ(calls.softFailures.size(), 1u);
    EXPECT_FALSE(backoff().isConnectionLimitInEffect());
    EXPECT_FALSE(state->session->metricDataSlot.inFlight());
}

TEST_F(SessionExchange, CancellingAStoppingAgentsRequestsReturnsAtOnceAndLeavesNothingInFlight) {
    controller.respond(kMetricDataPath, StandInResponse::ok("late").after(60s));
    send();
    ASSERT_TRUE(controller.waitForRequests(1));

    state->session->cancelHttpRequests();

    EXPECT_EQ(delegate.deliveries(), 1u);
    EXPECT_EQ(calls.aborts, 1);
    EXPECT_EQ(logger.count("request cancelled"), 1u);
    EXPECT_FALSE(state->session->metricDataSlot.inFlight());
}

// When a re-registration drops the state whose session holds a request in flight, the
// request must still be intact when its outcome arrives.
TEST_F(SessionExchange, ARequestInFlightSurvivesItsSession) {
    controller.respond(kMetricDataPath, StandInResponse::withStatus(503).after(100ms));
    send();
    ASSERT_TRUE(controller.waitForRequests(1));

    {
        std::lock_guard<std::mutex> lock(delegate.lock());
        state.reset();
    }
    ASSERT_TRUE(delegate.waitForDeliveries(1));

    EXPECT_EQ(logger.count("Attempting to access invalid agent state"), 1u);
    EXPECT_TRUE(calls.errors.empty());
}

}  // namespace
}  // namespace test
}  // namespace vln
