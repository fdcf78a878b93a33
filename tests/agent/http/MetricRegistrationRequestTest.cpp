// The metric registration sent through the real transport to the controller stand-in: the
// metrics awaiting registration go out until an answer gives them their ids.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AppAgentMetricRegistration.pb.h"
#include "agent/app/AppAgent.h"
#include "agent/core/AppAgentState.h"
#include "agent/http/AgentControllerSession.h"
#include "agent/http/MetricRegistrationRequest.h"
#include "agent/http/SlotSending.h"
#include "agent/metrics/MetricRegistry.h"
#include "tests/agent/http/AppAgentOverLoopback.h"
#include "tests/support/MetricRegistrationAnswer.h"

namespace vln {
namespace test {
namespace {

using agent::http::MetricRegistrationRequest;
using velanor::pb::Agent::MetricRegistrationResponse;

constexpr char kOrdersPath[] = "Custom Metrics|Orders";
// The 15 is the node id the fixture sets. The scripted answers are tied to this path, so the two
// numbers change together.
constexpr char kRegistrationPath[] = "/controller/rest/v1/appagent/15/metrics";

class MetricRegistrationRequests : public AppAgentOverLoopback {
protected:
    // The agent has to be started before its state can be taken. The one metric added here gets no
    // id yet, so every test starts with a pending count of 1.
    MetricRegistrationRequests() {
        startAgent();
        state = agent->appAgentState();
        state->agentIdentity->nodeId = 15;
        state->session->accountKey = "acct-key";
        state->metricRegistry->addMetric(std::make_shared<const std::string>(kOrdersPath),
                                         agent::MetricAggregatorType::SUM, agent::MetricTimeRollupType::SUM,
                                         agent::MetricClusterRollupType::COLLECTIVE,
                                         agent::MetricHoleHandlingType::REGULAR_COUNTER);
    }

    // The registration as the agent sends it.
    velanor::pb::Agent::MetricRegistrationRequest registerMetrics(StandInResponse answer) {
        // The answer is scripted before the request goes out and serves one request, so each call
        // meets its own answer.
        controller.respondOnce(kRegistrationPath, std::move(answer));
        return exchange<velanor::pb::Agent::MetricRegistrationRequest>([&] {
            // A new request is built for each call, so a metric left pending by a failed attempt
            // is offered again.
            agent::http::sendInSlot(state->session->metricRegistrationSlot,
                                    std::make_shared<MetricRegistrationRequest>(agent->agentDelegate(), state), client);
        });
    }

    std::size_t pending() {
        // Completions run under this same lock, so the count is not read while an answer is being
        // applied.
        agent::ExclusiveAgentLock hold(delegate.lock);
        return state->metricRegistry->pendingMetricCount();
    }

    std::shared_ptr<agent::AppAgentState> state;
};

TEST_F(MetricRegistrationRequests, PutsThePendingMetricsForTheNodeUntilAnAnswerGivesThemIds) {
    MetricRegistrationResponse refusal;
    refusal.set_issuccess(false);
    // The rows run in order on one state, and the accepted one must stay last: it takes the count
    // from 1 to 0, and a later row would find no metric to register.
    const struct {
        const char* what;
        StandInResponse answer;
        std::size_t pendingAfter;
    } steps[] = {
        {"refused", StandInResponse::withStatus(503), 1},
        {"soft failure", StandInResponse::protobuf(refusal), 1},
        {"accepted", StandInResponse::protobuf(metricRegistrationAnswer({{kOrdersPath, 41}})), 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // The body was written before the answer came, so it lists the metric even in the accepted
        // row, where nothing is pending afterwards.
        const velanor::pb::Agent::MetricRegistrationRequest body = registerMetrics(step.answer);

        EXPECT_EQ(controller.requests().back().method, "PUT");
        EXPECT_EQ(body.accountkey(), "acct-key");
        // Stops the test here on a mismatch, since the next check reads element 0.
        ASSERT_EQ(body.metricstoregister_size(), 1);
        EXPECT_EQ(body.metricstoregister(0).name(), kOrdersPath);
        EXPECT_EQ(pending(), step.pendingAfter);
        // A failed answer must free the slot too, because the next row sends through it.
        EXPECT_FALSE(state->session->metricRegistrationSlot.inFlight());
    }
    EXPECT_TRUE(log->contains("Metric registration request:\n{"));
}

}  // namespace
}  // namespace test
}  // namespace vln
