#pragma once

// The whole agent on manual time against the controller stand-in, whose answers make the tier
// know "Checkout" as transaction 7, enabled for analytics, gathering its URL and with end-user
// monitoring on; analytics records go to a stand-in on a port of its own.

#include <gtest/gtest.h>

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>

#include "AppAgentConfigRequest.pb.h"
#include "tests/sdk/WholeAgentFixture.h"
#include "tests/support/DataGathererRecords.h"
#include "velanor.h"

namespace vln {
namespace test {

inline constexpr char kAnalyticsPath[] = "/v1/sinks/bt/";
inline constexpr char kEumAccountName[] = "acme_7f3a";
inline constexpr std::int64_t kCheckoutId = 7;
inline constexpr std::int64_t kDataGathererId = 5;
// The manual clock once the agent is on: 2020-09-13 12:26:40.030 UTC, a Sunday.
inline constexpr std::int64_t kEnabledWallMillis = 1'600'000'000'030;

inline velanor::pb::Agent::AgentConfigResponse eumAndAnalyticsAnswer() {
    velanor::pb::Agent::AgentConfigResponse answer = registrationAnswer();
    auto* known = answer.add_businesstransactions();
    known->set_internalname("Checkout");
    known->set_entrypointtype("WEB");
    known->set_componentid(22);
    known->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(kCheckoutId);
    auto* transactionConfig = answer.mutable_btconfigurations();
    transactionConfig->set_timestamp(1);
    auto* entry = transactionConfig->add_configurations();
    entry->set_btid(kCheckoutId);
    entry->mutable_configuration()->add_datagathererids(kDataGathererId);
    answer.mutable_datagatherers()->set_timestamp(1);
    *answer.mutable_datagatherers()->add_httpdatagathererconfigs() =
        httpDataGatherer(kDataGathererId, true, true, true);
    answer.add_analyticsenabledtransactions(kCheckoutId);
    answer.mutable_eumconfiguration()->set_enabled(true);
    answer.mutable_eumconfiguration()->set_globalaccountname(kEumAccountName);
    return answer;
}

inline Json::Value parseJson(const std::string& text) {
    Json::Value value;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
    return value;
}

class AnalyticsWholeAgentTest : public WholeAgentTest {
protected:
    void SetUp() override {
        WholeAgentTest::SetUp();
        const StandInResponse answer = StandInResponse::protobuf(eumAndAnalyticsAnswer());
        standIn_.respond(kFirstConfigPath, answer);
        standIn_.respond(kConfigPath, answer);
        analytics_.respond(kAnalyticsPath, StandInResponse::ok());
        vln_config_set_analytics_host(config_, analytics_.host().c_str());
        vln_config_set_analytics_port(config_, analytics_.port());
        vln_config_set_analytics_enabled(config_, 1);
    }

    void startWithAnalytics() {
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_EQ(time_.clock().wallMillis(), kEnabledWallMillis);
    }

    ControllerStandIn analytics_;
};

}  // namespace test
}  // namespace vln
