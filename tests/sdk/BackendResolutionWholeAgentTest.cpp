// A backend of the application as the controller registers and resolves it, seen in the
// correlation header its exit calls give the application, through the C interface against the
// controller stand-in.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "AppAgentConfigRequest.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "tests/sdk/WholeAgentFixture.h"
#include "velanor.h"

namespace vln {
namespace {

using namespace test;
using Record = com::orrisant::ee::dto::pb::UnresolvedBackendCallInfo;

constexpr std::int64_t kBackendId = 41;

// The backend the application declares, as the controller knows it.
Record inventoryRecord() {
    Record record;
    record.mutable_parent()->set_id(kBackendId);
    auto* identity = record.mutable_resolutioninfo();
    identity->set_exitpointtype("HTTP");
    identity->set_exitpointsubtype("HTTP");
    auto* host = identity->add_properties();
    host->set_name("HOST");
    host->set_value("inventory");
    return record;
}

class BackendResolutionWholeAgentTest : public WholeAgentTest {
protected:
    void SetUp() override {
        WholeAgentTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(start());
        vln_backend_declare("HTTP", "inventory");
        vln_backend_set_identifying_property("inventory", "HOST", "inventory");
        ASSERT_EQ(vln_backend_add("inventory"), 0);
    }

    // The header of one call to the backend from a new request.
    static std::string outgoingHeader() {
        vln_bt_handle bt = vln_bt_begin("Checkout", nullptr);
        vln_exitcall_handle call = vln_exitcall_begin(bt, "inventory");
        const char* text = vln_exitcall_get_correlation_header(call);
        std::string header = text != nullptr ? text : "";
        vln_exitcall_end(call);
        vln_bt_end(bt);
        return header;
    }

    // The next configuration poll gets this answer; returns the poll's request once answered.
    velanor::pb::Agent::AgentConfigRequest poll(const velanor::pb::Agent::AgentConfigResponse& answer) {
        standIn_.respondOnce(kConfigPath, StandInResponse::protobuf(answer));
        const std::size_t before = standIn_.requestCount();
        minutes_ += std::chrono::minutes(1);
        EXPECT_TRUE(passTo(minutes_ + std::chrono::seconds(1)));
        velanor::pb::Agent::AgentConfigRequest request;
        for (const auto& sent : requestsFrom(before)) {
            if (sent.path() == kConfigPath) {
                EXPECT_TRUE(sent.parseBody(request));
            }
        }
        return request;
    }

    // The destination the header names for the called tier: the last pair's value.
    static std::string destinationIn(const std::string& header) {
        const std::string key = "*cidto=";
        const std::size_t at = header.rfind(key);
        return at == std::string::npos ? std::string() : header.substr(at + key.size());
    }

    std::chrono::milliseconds minutes_{0};
};

TEST_F(BackendResolutionWholeAgentTest, TheControllersAnswersChangeWhatTheCalledTierIsTold) {
    EXPECT_EQ("notxdetect=true", outgoingHeader()) << "a backend without an id";

    velanor::pb::Agent::AgentConfigResponse registered = registrationAnswer();
    auto* info = registered.add_resolvedbackends();
    info->set_backendid(kBackendId);
    *info->mutable_noderesolutioninfo() = inventoryRecord().resolutioninfo();
    poll(registered);
    EXPECT_EQ("{[UNRESOLVED][41]}", destinationIn(outgoingHeader()));

    velanor::pb::Agent::AgentConfigResponse toTier = registrationAnswer();
    toTier.mutable_exitcallinforeponse()->add_resolvedbackendcomponentids(30);
    const velanor::pb::Agent::AgentConfigRequest asked = poll(toTier);
    ASSERT_EQ(1, asked.exitcallinforequest().exitcallbackendidstoresolvetocomponent_size());
    EXPECT_EQ(kBackendId, asked.exitcallinforequest().exitcallbackendidstoresolvetocomponent(0));
    EXPECT_FALSE(asked.exitcallinforequest().exitcallbackendidshistoricalstate(0));
    EXPECT_EQ("30", destinationIn(outgoingHeader()));

    velanor::pb::Agent::AgentConfigResponse toApplication = registrationAnswer();
    Record crossApp = inventoryRecord();
    crossApp.set_destinationapplicationid(55);
    *toApplication.mutable_exitcallinforeponse()->mutable_exitcallinfo()->add_crossappresolutioninfo() = crossApp;
    EXPECT_EQ(0, poll(toApplication).exitcallinforequest().exitcallbackendidstoresolvetocomponent_size())
        << "nothing left to ask about";
    EXPECT_EQ("A55", destinationIn(outgoingHeader()));

    velanor::pb::Agent::AgentConfigResponse federated = registrationAnswer();
    auto* resolution = federated.mutable_exitcallinforeponse()->mutable_exitcallinfo()->add_federatedresolvedbackends();
    *resolution->mutable_unresolvedbackendcallinfo() = inventoryRecord();
    resolution->mutable_federatedbackendresolution()->set_acctguid("acct2");
    resolution->mutable_federatedbackendresolution()->set_appid("66");
    poll(federated);
    EXPECT_EQ("Exacct2:66", destinationIn(outgoingHeader()));

    velanor::pb::Agent::AgentConfigResponse deleted = registrationAnswer();
    deleted.add_deletedbackends(kBackendId);
    poll(deleted);
    EXPECT_EQ("notxdetect=true", outgoingHeader()) << "the next call discovers the backend anew";
}

}  // namespace
}  // namespace vln
