// Sensitive data set through the C interface leaves the process redacted, in every body the
// controller stand-in and the analytics stand-in receive: the node's environment, the snapshot
// and the analytics record of a request.

#include <gtest/gtest.h>

#include <json/json.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "AppAgentSnapshotData.pb.h"
#include "tests/sdk/AnalyticsWholeAgentFixture.h"
#include "velanor.h"

namespace vln {
namespace {

using namespace test;

const char* const kFilters = R"({
    "dataFilters":[{"appliesTo":"env-vars","matchPattern":"orders_db"},
                   {"appliesTo":"user-data","matchPattern":"^card"}],
    "urlFilters":[{"delimiter":"/","segment":"2","matchPattern":"^/users/","paramPattern":"^zip$"}],
    "messageFilters":[{"messageType":"throwable","matchPattern":"card","redactionRegex":"[0-9]{4}"}]})";

const char* const kSecretVariable = "VLN_REDACTION_TEST_ORDERS_DB";
const char* const kPlainVariable = "VLN_REDACTION_TEST_REGION";
// The path's second segment and the zip code are secret; a second "=" ends the value and a
// second "?" ends the query.
const char* const kUrl = "/users/12345/orders?zip=10115=77&page=2?session=abc";
const char* const kRedactedUrl = "/users/****/orders?zip=****&page=2";
const char* const kErrorMessage = "card 1234 5678 failed";
const char* const kRedactedErrorMessage = "card **** **** failed";

// What must appear in no body that leaves the process.
const std::vector<std::string> kSecrets = {"db-orders-9931", "12345", "10115", "session=abc", "4111-1111", "1234 5678"};

std::map<std::string, std::string> pairsOf(
    const google::protobuf::RepeatedPtrField<velanor::pb::Common::NameValuePair>& pairs) {
    std::map<std::string, std::string> byName;
    for (const auto& pair : pairs) {
        byName[pair.name()] = pair.value();
    }
    return byName;
}

// The controller registers every error diagnostic it is sent, so that snapshots carry their
// errors' details.
StandInResponse registerErrors(const RecordedRequest& request) {
    velanor::pb::Agent::Objects::RegistrationRequest sent;
    velanor::pb::Agent::Objects::RegistrationResponse answer;
    answer.set_issuccess(true);
    if (request.parseBody(sent)) {
        auto* group = answer.add_applicationdiagnosticdatagroups();
        group->set_type(velanor::pb::Agent::Objects::ERROR);
        for (const auto& diagnostic : sent.addstoregister()) {
            auto* registered = group->add_applicationdiagnosticdatas();
            registered->set_id(900 + group->applicationdiagnosticdatas_size());
            registered->set_name(diagnostic.key());
        }
    }
    return StandInResponse::protobuf(answer);
}

// Keeps the agent's traces of single calls too: no line of any level may show a secret.
class EveryLineExchangeLogger : public ExchangeLogger {
public:
    bool shouldLog(const std::string& channel, const std::string& component, agent::LogLevel level) const override {
        return WaitingLogger::shouldLog(channel, component, level);
    }
};

class RedactionWholeAgentTest : public AnalyticsWholeAgentTest {
protected:
    std::unique_ptr<WaitingLogger> makeAgentLogger() override {
        auto logger = std::make_unique<EveryLineExchangeLogger>();
        exchanges_ = logger.get();
        return logger;
    }

    void SetUp() override {
        setenv(kSecretVariable, "db-orders-9931", 1);
        setenv(kPlainVariable, "eu-west", 1);
        AnalyticsWholeAgentTest::SetUp();
        standIn_.respondWith(kObjectsRegistrationPath, registerErrors);
        vln_config_set_sensitive_data_filters(config_, kFilters);
        ASSERT_NO_FATAL_FAILURE(startWithAnalytics());
    }

    void TearDown() override {
        AnalyticsWholeAgentTest::TearDown();
        unsetenv(kSecretVariable);
        unsetenv(kPlainVariable);
    }

    // A request that hands the agent every kind of sensitive value the C interface takes.
    static void runSensitiveRequest() {
        vln_bt_handle bt = vln_bt_begin("Checkout", nullptr);
        ASSERT_NE(bt, nullptr);
        ASSERT_EQ(vln_bt_enable_snapshot(bt), 1);
        vln_bt_set_url(bt, kUrl);
        vln_bt_add_user_data(bt, "cardNumber", "4111-1111");
        vln_bt_add_user_data(bt, "channel", "web");
        vln_bt_add_error(bt, VLN_LEVEL_ERROR, kErrorMessage, 1);
        vln_bt_end(bt);
    }

    void expectNoSecretInAnyBody() const {
        std::vector<RecordedRequest> all = standIn_.requests();
        for (RecordedRequest& upload : analytics_.requests()) {
            all.push_back(std::move(upload));
        }
        for (const RecordedRequest& request : all) {
            for (const std::string& secret : kSecrets) {
                EXPECT_EQ(request.body.find(secret), std::string::npos) << secret << " in " << request.path();
            }
        }
        // Nor in the agent's log, whose traces show the redacted texts.
        EXPECT_TRUE(agentLog_->contains(std::string("message=\"") + kRedactedErrorMessage));
        for (const std::string& secret : kSecrets) {
            EXPECT_EQ(agentLog_->count(secret), 0u) << secret;
        }
    }
};

TEST_F(RedactionWholeAgentTest, EnvironmentUrlUserDataAndErrorMessagesLeaveRedacted) {
    ASSERT_NO_FATAL_FAILURE(runSensitiveRequest());
    ASSERT_TRUE(passTo(std::chrono::seconds(61)));

    // The node's registration.
    velanor::pb::Agent::AgentConfigRequest registration;
    ASSERT_TRUE(standIn_.requests().at(0).parseBody(registration));
    const std::map<std::string, std::string> environment = pairsOf(registration.environmentvariables());
    EXPECT_EQ(environment.at(kSecretVariable), "****");
    EXPECT_EQ(environment.at(kPlainVariable), "eu-west");

    // The snapshot.
    const std::optional<velanor::pb::Agent::SnapshotDataRequest> snapshots = lastSnapshotUpload();
    ASSERT_TRUE(snapshots.has_value());
    ASSERT_EQ(snapshots->rsds_size(), 1);
    const auto& rsd = snapshots->rsds(0);
    EXPECT_EQ(rsd.url(), kRedactedUrl);
    const std::map<std::string, std::string> businessData = pairsOf(rsd.businessdata());
    EXPECT_EQ(businessData.at("cardNumber"), "****");
    EXPECT_EQ(businessData.at("channel"), "web");
    EXPECT_NE(rsd.summary().find(kRedactedErrorMessage), std::string::npos) << rsd.summary();

    // The analytics record.
    ASSERT_EQ(analytics_.requestCount(), 1u);
    const Json::Value records = parseJson(analytics_.requests().at(0).body);
    ASSERT_EQ(records.size(), 1u);
    const Json::Value& segment = records[0]["segments"][0];
    EXPECT_EQ(segment["httpData"]["url"], kRedactedUrl);
    EXPECT_FALSE(segment["userData"].isMember("cardNumber"));
    EXPECT_EQ(segment["userData"]["channel"], "web");

    expectNoSecretInAnyBody();
}

TEST_F(RedactionWholeAgentTest, TheFiltersStayInForceAfterTheControllerAsksForARegistrationAgain) {
    standIn_.respondOnce(kConfigPath, StandInResponse::protobuf(reRegistrationAnswer()));
    // The answer to the poll of the first minute; the next poll registers the node anew.
    ASSERT_TRUE(passTo(std::chrono::seconds(130)));
    ASSERT_TRUE(agentLog_->contains("Agent state reset"));
    ASSERT_NO_FATAL_FAILURE(runSensitiveRequest());
    ASSERT_TRUE(passTo(std::chrono::seconds(181)));

    std::size_t registrations = 0;
    for (const RecordedRequest& request : standIn_.requests()) {
        velanor::pb::Agent::AgentConfigRequest registration;
        if (request.path() == kFirstConfigPath && request.parseBody(registration)) {
            ++registrations;
            EXPECT_EQ(pairsOf(registration.environmentvariables()).at(kSecretVariable), "****");
        }
    }
    EXPECT_EQ(registrations, 2u);
    ASSERT_EQ(analytics_.requestCount(), 1u);
    const Json::Value records = parseJson(analytics_.requests().at(0).body);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["segments"][0]["httpData"]["url"], kRedactedUrl);
    expectNoSecretInAnyBody();
}

}  // namespace
}  // namespace vln
