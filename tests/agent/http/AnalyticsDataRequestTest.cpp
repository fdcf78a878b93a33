// The analytics upload sent through the real transport to an analytics stand-in of its own,
// beside the controller's, and the timed action that decides whether to send it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "agent/app/AppAgent.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/core/AgentLock.h"
#include "agent/core/AppAgentState.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/Client.h"
#include "agent/http/ConnectionBackoffHelper.h"
#include "agent/transactions/AnalyticsCollector.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"
#include "tests/agent/http/AgentLockDelegate.h"
#include "tests/agent/http/AppAgentStateSupport.h"
#include "tests/agent/http/HttpTestSupport.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/RegistryHandover.h"
#include "tests/support/TransactionRecords.h"

namespace vln {
namespace test {
namespace {

using agent::AgentLockExclusive;

constexpr char kAnalyticsPath[] = "/v1/sinks/bt/";
constexpr std::int64_t kRecordedBtId = 7;

// The controller behind a proxy that does not exist: only what goes to the controller would
// need it.
agent::ControllerInfo controllerBehindProxy(const ControllerStandIn& standIn) {
    agent::ControllerInfo info = controllerAt(standIn);
    info.proxy = std::make_shared<agent::ProxyInfo>();
    info.proxy->host = "127.0.0.1";
    info.proxy->port = 1;
    // With credentials set here, the absence of a Proxy-Authorization header in the analytics
    // request means something.
    info.proxy->userName = "proxy-user";
    info.proxy->password = "proxy-secret";
    return info;
}

class AnalyticsUpload : public ::testing::Test {
protected:
    AnalyticsUpload() : client(delegate, controllerBehindProxy(controller), analyticsAt(analytics), clientLog) {
        agent = parts.makeAgent(client, log);
        state = agent->appAgentState();
        agent::ExclusiveAgentLock hold(delegate.lock);
        // The collector is given the same id that recordRequest puts in its records, whatever name
        // the transaction has.
        google::protobuf::RepeatedField<google::protobuf::int64> ids;
        ids.Add(kRecordedBtId);
        state->analyticsCollector->onAnalyticsTransactionConfig(ids);
    }

    ~AnalyticsUpload() override {
        // The delegate is stopped first, so completions are dropped from here on; then the
        // exchanges in flight are cancelled, and the agent goes last, while the client and
        // delegate it refers to are still alive.
        delegate.setStopped(true);
        agent->cancelHttpRequests();
        agent.reset();
    }

    void enable() {
        agent::ExclusiveAgentLock hold(delegate.lock);
        state->enabled = true;
    }

    // One request of the recorded transaction, started and stopped through the registry.
    void recordRequest(const std::string& name = "Checkout") {
        auto context = test::withRegistrySettings(std::make_shared<agent::BusinessTransactionContext>(
            std::make_unique<agent::CorrelationHeader>("", -1, state->logger), state, "main"));
        context->setBt(
            std::make_shared<agent::BusinessTransaction>(*state, registeredRecord(name, "WEB", kRecordedBtId), false),
            {});
        context->start();
        // Stopping runs under the shared lock, while the sender gets the exclusive one; the hold
        // ends with this method, so a sender run straight after it can take the lock.
        agent::SharedAgentLock hold(delegate.lock);
        state->businessTransactionRegistry->stopBusinessTransaction(*context);
    }

    void runSender() {
        agent::ExclusiveAgentLock hold(delegate.lock);
        agent->sendAnalyticsData(AgentLockExclusive(hold));
    }

    // Runs the sender and waits for its exchange to complete.
    RecordedRequest send() {
        // Taken before the run, so that it is also the index of the new request: with none sent
        // yet, the wait is for 1 and the result is at(0).
        const std::size_t sent = analytics.requestCount();
        runSender();
        EXPECT_TRUE(analytics.waitForRequests(sent + 1));
        EXPECT_TRUE(delegate.waitForCompletions(++completions));
        return analytics.requests().at(sent);
    }

    bool inFlight() {
        agent::ExclusiveAgentLock hold(delegate.lock);
        return state->appAgentSession().analyticsDataSlot.inFlight();
    }

    std::uint32_t backoffErrors() {
        agent::ExclusiveAgentLock hold(delegate.lock);
        return state->connectionBackoffHelper->errorCount();
    }

    CapturingLogger clientLog;
    AgentLockDelegate delegate;
    ControllerStandIn controller;
    ControllerStandIn analytics;
    agent::http::Client client;
    AppAgentStateParts parts;
    CapturingLogger* log = nullptr;
    std::unique_ptr<agent::AppAgent> agent;
    std::shared_ptr<agent::AppAgentState> state;
    std::size_t completions = 0;
};

TEST_F(AnalyticsUpload, RecordsGoAsOneJsonArrayToTheAnalyticsEndpointWithoutCredentialsOrProxy) {
    enable();
    analytics.respond(kAnalyticsPath, StandInResponse::ok("ignored body"));
    recordRequest("r1");
    recordRequest("r2");

    const RecordedRequest request = send();
    EXPECT_EQ("POST", request.method);
    EXPECT_EQ(kAnalyticsPath, request.target);
    EXPECT_EQ("application/json", request.header("Content-Type").value_or(""));
    EXPECT_EQ("application/json", request.header("Accept").value_or(""));
    EXPECT_FALSE(request.basicCredentials().has_value());
    EXPECT_FALSE(request.header("Proxy-Authorization").has_value());
    // Stops the test on a short body, since front() and back() of an empty string are undefined.
    ASSERT_GT(request.body.size(), 4u);
    EXPECT_EQ('[', request.body.front());
    EXPECT_EQ(']', request.body.back());
    // Each record ends with its line break; ", " joins two.
    EXPECT_NE(std::string::npos, request.body.find("}\n, {\n"));
    EXPECT_LT(request.body.find("\"r1\""), request.body.find("\"r2\""));
    EXPECT_EQ(0u, controller.requestCount());

    EXPECT_FALSE(inFlight());
    EXPECT_EQ(1u, log->count("Scheduling new analytics data request"));
    EXPECT_EQ(1u, log->count("Analytics data response. Http status=200"));
    // The records left with the request.
    runSender();
    EXPECT_EQ(1u, log->count("Skipping analytics data request as no new data is available"));
}

// The analytics endpoint is not the controller: its answers say nothing of the controller's
// reachability.
TEST_F(AnalyticsUpload, ASuccessLeavesTheControllersBackOffAsItWas) {
    enable();
    {
        // The block ends the hold before recordRequest and send take the lock again.
        agent::ExclusiveAgentLock hold(delegate.lock);
        state->connectionBackoffHelper->incrementErrorCount();
    }
    analytics.respondOnce(kAnalyticsPath, StandInResponse::ok());
    recordRequest();
    send();
    // Still the one error counted by hand above: the analytics answer neither cleared it nor added
    // to it.
    EXPECT_EQ(1u, backoffErrors());
}

}  // namespace
}  // namespace test
}  // namespace vln
