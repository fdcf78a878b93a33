#pragma once

// Fixtures that run the SDK's native agent through the C interface against the controller
// stand-in on loopback: on the system's time, or on manual time with a logger the test can
// wait on.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentEventData.pb.h"
#include "AppAgentMetricData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "AppAgentSnapshotData.pb.h"
#include "sdk/Context.h"
#include "sdk/NativeAgent.h"
#include "tests/sdk/WaitingLogger.h"
#include "tests/support/ControllerAnswers.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/ManualTime.h"
#include "tests/support/MetricRegistrationAnswer.h"
#include "tests/support/RegistrationAnswer.h"
#include "tests/support/TempDirectory.h"
#include "velanor.h"

namespace vln {
namespace test {

inline const char* const kAccount = "acme";
inline const char* const kAccessKey = "agent-access-key";
inline const std::string kMetricPath = "Custom Metrics|Orders|Placed";

inline velanor::pb::Agent::AgentConfigResponse reRegistrationAnswer() {
    velanor::pb::Agent::AgentConfigResponse answer;
    answer.set_issuccess(true);
    answer.set_reregisterappagent(true);
    return answer;
}

inline StandInResponse metricRegistration(std::int64_t id) {
    return StandInResponse::protobuf(metricRegistrationAnswer({{kMetricPath, id}}));
}

// The values of the metric with that id in a metric data upload, when it carries any.
inline std::optional<velanor::pb::Agent::Metric> uploadedMetric(const RecordedRequest& request, std::int64_t id) {
    velanor::pb::Agent::MetricDataRequest body;
    if (request.path() != kMetricDataPath || !request.parseBody(body)) {
        return std::nullopt;
    }
    for (const auto& metric : body.data()) {
        if (metric.metricid() == id && metric.count() > 0) {
            return metric;
        }
    }
    return std::nullopt;
}

// The SDK configured for node "shop/web/web-1" of the stand-in, which answers as the
// controller. Agents run on the system's time.
class StandInAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        answerAsTheController(standIn_);
        sdk::getGlobalContext().setAgentFactory(sdk::nativeAgentFactory());
        config_ = vln_config_init();
        vln_config_set_app_name(config_, "shop");
        vln_config_set_tier_name(config_, "web");
        vln_config_set_node_name(config_, "web-1");
        vln_config_set_controller_host(config_, standIn_.host().c_str());
        vln_config_set_controller_port(config_, standIn_.port());
        vln_config_set_controller_account(config_, kAccount);
        vln_config_set_controller_access_key(config_, kAccessKey);
        vln_config_set_logging_log_dir(config_, logDirectory_.path().c_str());
        vln_config_set_logging_min_level(config_, VLN_LOG_LEVEL_TRACE);
    }

    void TearDown() override {
        vln_sdk_term();
        sdk::getGlobalContext().setAgentFactory(sdk::nativeAgentFactory());
    }

    // The first request the stand-in received that matches, waiting for more while none does.
    std::optional<RecordedRequest> awaitRequest(const std::function<bool(const RecordedRequest&)>& matches) {
        for (std::size_t seen = 0;; ++seen) {
            if (!standIn_.waitForRequests(seen + 1)) {
                return std::nullopt;
            }
            const RecordedRequest request = standIn_.requests().at(seen);
            if (matches(request)) {
                return request;
            }
        }
    }

    std::optional<RecordedRequest> awaitRequest(const std::string& path) {
        return awaitRequest([&](const RecordedRequest& request) { return request.path() == path; });
    }

    ControllerStandIn standIn_;
    TempDirectory logDirectory_;
    vln_config* config_ = nullptr;
};

// Agents on manual time, logging to a logger the test can wait on.
class ManualAgentTest : public StandInAgentTest {
protected:
    void SetUp() override {
        StandInAgentTest::SetUp();
        sdk::getGlobalContext().setAgentFactory(
            [this](const sdk::ControllerInfo& controllerInfo, const sdk::AgentInfo& agentInfo,
                   const sdk::AgentConfig& agentConfig, const sdk::LoggingConfig&,
                   sdk::AgentInitializationWatcher& watcher, bool flush) -> std::unique_ptr<sdk::IAgent> {
                std::unique_ptr<WaitingLogger> logger = makeAgentLogger();
                agentLog_ = logger.get();
                return std::make_unique<sdk::NativeAgent>(controllerInfo, agentInfo, agentConfig, std::move(logger),
                                                          watcher, flush, time_.timeSource());
            });
    }

    // The logger each agent gets; a fixture may want one that records differently.
    virtual std::unique_ptr<WaitingLogger> makeAgentLogger() { return std::make_unique<WaitingLogger>(); }

    // Starts the SDK and lets the first configuration exchange switch the agent on.
    void startEnabledAgent() {
        ASSERT_EQ(vln_sdk_init(config_), 0);
        time_.advance(std::chrono::milliseconds(30));
        ASSERT_TRUE(sdk::getGlobalContext().waitUntilReady(10000));
        enabledAt_ = time_.clock().steadyNow();
    }

    // Moves the manual clock to this long after the agent was switched on.
    void advanceTo(std::chrono::milliseconds sinceEnabled) {
        time_.advance(enabledAt_ + sinceEnabled - time_.clock().steadyNow());
    }

    // The manual wall clock starts 40 s into a minute, so with the agent switched on 30 ms
    // later the metric upload runs 19.97 s after that and then every minute.
    static constexpr std::chrono::milliseconds kFirstRollup{19970};

    ManualTime time_;
    WaitingLogger* agentLog_ = nullptr;
    std::chrono::steady_clock::time_point enabledAt_;
};

}  // namespace test
}  // namespace vln
