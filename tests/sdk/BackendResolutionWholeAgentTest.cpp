// A backend of the application as the controller registers and resolves it, seen in the
// correlation header its exit calls give the application, through the C interface against the
// controller stand-in.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "AppAgentConfigRequest.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "tests/sdk/PollingWholeAgentFixture.h"
#include "velanor.h"

namespace vln {
namespace {

using namespace test;
using Record = com::orrisant::ee::dto::pb::UnresolvedBackendCallInfo;

// Comes back in the header as {[UNRESOLVED][41]} while the backend has an id but no known
// destination.
constexpr std::int64_t kBackendId = 41;

// The backend the application declares, as the controller knows it.
Record inventoryRecord() {
    // Type, subtype and the HOST property must equal what SetUp declares, because an answer
    // carrying this record is matched to the application's backend by that identity. If one side
    // changes, the other has to follow.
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

class BackendResolutionWholeAgentTest : public PollingWholeAgentTest {
protected:
    // Starts the agent first and then declares and adds the backend, so that both tests begin with
    // a backend the controller has not given an id yet.
    void SetUp() override {
        PollingWholeAgentTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(start());
        vln_backend_declare("HTTP", "inventory");
        vln_backend_set_identifying_property("inventory", "HOST", "inventory");
        ASSERT_EQ(vln_backend_add("inventory"), 0);
    }

    // The header of one call to the backend from a new request.
    static std::string outgoingHeader() { return PollingWholeAgentTest::outgoingHeader("Checkout", "inventory"); }
};

// Walks one backend through its possible destinations and reads the header of a new call after
// each answer: no id, then unresolved with id 41, tier 30, application 55, application 66 of
// another account, and finally deleted. The steps build on each other, so their order matters.
TEST_F(BackendResolutionWholeAgentTest, TheControllersAnswersChangeWhatTheCalledTierIsTold) {
    EXPECT_EQ("notxdetect=true", outgoingHeader()) << "a backend without an id";

    velanor::pb::Agent::AgentConfigResponse registered = registrationAnswer();
    auto* info = registered.add_resolvedbackends();
    // Links the id to the identity set below; from here on the answers can refer to the backend by
    // its number.
    info->set_backendid(kBackendId);
    *info->mutable_noderesolutioninfo() = inventoryRecord().resolutioninfo();
    poll(registered);
    EXPECT_EQ("{[UNRESOLVED][41]}", destinationIn(outgoingHeader()));

    velanor::pb::Agent::AgentConfigResponse toTier = registrationAnswer();
    // The answer holds only the tier and no backend id: it belongs to the backend at the same
    // position in the request. The request asked about 41 at index 0, so 30 at index 0 resolves
    // 41.
    toTier.mutable_exitcallinforeponse()->add_resolvedbackendcomponentids(30);
    const velanor::pb::Agent::AgentConfigRequest asked = poll(toTier);
    // Fatal, because the checks below read index 0 of the repeated fields.
    ASSERT_EQ(1, asked.exitcallinforequest().exitcallbackendidstoresolvetocomponent_size());
    EXPECT_EQ(kBackendId, asked.exitcallinforequest().exitcallbackendidstoresolvetocomponent(0));
    EXPECT_FALSE(asked.exitcallinforequest().exitcallbackendidshistoricalstate(0));
    EXPECT_EQ("30", destinationIn(outgoingHeader()));

    velanor::pb::Agent::AgentConfigResponse toApplication = registrationAnswer();
    Record crossApp = inventoryRecord();
    // The application id takes the place of the tier: the header changes from 30 to A55, an A
    // followed by the id.
    crossApp.set_destinationapplicationid(55);
    *toApplication.mutable_exitcallinforeponse()->mutable_exitcallinfo()->add_crossappresolutioninfo() = crossApp;
    // Tier 30 was already known when this poll was sent, so the request no longer lists the
    // backend.
    EXPECT_EQ(0, poll(toApplication).exitcallinforequest().exitcallbackendidstoresolvetocomponent_size())
        << "nothing left to ask about";
    EXPECT_EQ("A55", destinationIn(outgoingHeader()));

    velanor::pb::Agent::AgentConfigResponse federated = registrationAnswer();
    auto* resolution = federated.mutable_exitcallinforeponse()->mutable_exitcallinfo()->add_federatedresolvedbackends();
    *resolution->mutable_unresolvedbackendcallinfo() = inventoryRecord();
    // Account and application are joined in the header: acct2 and 66 give Exacct2:66.
    resolution->mutable_federatedbackendresolution()->set_acctguid("acct2");
    resolution->mutable_federatedbackendresolution()->set_appid("66");
    poll(federated);
    EXPECT_EQ("Exacct2:66", destinationIn(outgoingHeader()));

    velanor::pb::Agent::AgentConfigResponse deleted = registrationAnswer();
    // Deletion names the id alone. It drops both the id and the destination, so the header returns
    // to that of an unknown backend.
    deleted.add_deletedbackends(kBackendId);
    poll(deleted);
    EXPECT_EQ("notxdetect=true", outgoingHeader()) << "the next call discovers the backend anew";
}

// Covers the other way to an id: the agent itself offers the backend in an objects registration.
// Polls then ask for its tier, a later registration answer moves it to an application, and a
// deletion makes it wait for registration again.
TEST_F(BackendResolutionWholeAgentTest, ObjectsRegistrationsCarryTheBackendUntilAnAnswerNamesItAndAnswersResolveIt) {
    using velanor::pb::Agent::Objects::RegistrationResponse;
    // Sets the answer for one objects registration only, so each step has to supply its own before
    // letting time pass.
    const auto answerObjects = [this](const RegistrationResponse& answer) {
        standIn_.respondOnce(kObjectsRegistrationPath, StandInResponse::protobuf(answer));
    };
    // This call makes the backend known to the agent, which is why the next registration carries
    // it.
    EXPECT_EQ("notxdetect=true", outgoingHeader());
    RegistrationResponse registers;
    registers.set_issuccess(true);
    *registers.add_registeredbackends() = inventoryRecord();
    answerObjects(registers);
    ASSERT_TRUE(passTo(std::chrono::seconds(6)));
    const auto first = objectsRegistrationsFrom(0);
    ASSERT_EQ(1u, first.size());
    ASSERT_EQ(1, first[0].backendstoregister_size());
    const auto& identity = first[0].backendstoregister(0).resolutioninfo();
    EXPECT_EQ("HTTP", identity.exitpointtype());
    ASSERT_EQ(1, identity.properties_size());
    EXPECT_EQ("HOST", identity.properties(0).name());
    EXPECT_EQ("inventory", identity.properties(0).value());
    EXPECT_FALSE(first[0].backendstoregister(0).has_parent()) << "no id before the controller gives one";
    EXPECT_EQ("{[UNRESOLVED][41]}", destinationIn(outgoingHeader()));

    ASSERT_TRUE(passTo(std::chrono::seconds(16)));
    const auto second = objectsRegistrationsFrom(0);
    // The list is read from the start again, so it holds the first registration as well as the new
    // one.
    ASSERT_EQ(2u, second.size()) << "the transaction still waits";
    EXPECT_EQ(0, second[1].backendstoregister_size()) << "the backend is registered";

    // Every poll asks about the backend until an answer pairs it with a tier.
    for (const std::int64_t component : {-1, 30}) {
        velanor::pb::Agent::AgentConfigResponse answer = registrationAnswer();
        // Component -1 means no tier yet: the header stays at {[UNRESOLVED][41]} and the next poll
        // asks again. That next answer gives 30, which the header then shows.
        answer.mutable_exitcallinforeponse()->add_resolvedbackendcomponentids(component);
        const velanor::pb::Agent::AgentConfigRequest asked = poll(answer);
        ASSERT_EQ(1, asked.exitcallinforequest().exitcallbackendidstoresolvetocomponent_size()) << component;
        EXPECT_EQ(kBackendId, asked.exitcallinforequest().exitcallbackendidstoresolvetocomponent(0));
        EXPECT_EQ(component == -1 ? "{[UNRESOLVED][41]}" : "30", destinationIn(outgoingHeader()));
    }

    RegistrationResponse toApplication;
    toApplication.set_issuccess(true);
    Record crossApp = inventoryRecord();
    crossApp.set_destinationapplicationid(55);
    *toApplication.add_resolvedbackends() = crossApp;
    answerObjects(toApplication);
    // Time has to pass for the next registration to be sent and bring the answer prepared above.
    ASSERT_TRUE(passTo(minutes_ + std::chrono::seconds(10)));
    EXPECT_EQ("A55", destinationIn(outgoingHeader()));

    velanor::pb::Agent::AgentConfigResponse deleted = registrationAnswer();
    deleted.add_deletedbackends(kBackendId);
    // Taken before the poll, so that the later search leaves out the registrations already
    // checked.
    const std::size_t beforeDeletion = standIn_.requestCount();
    poll(deleted);
    // More than a check: this call discovers the backend anew, and without it nothing would wait
    // for the registration below.
    EXPECT_EQ("notxdetect=true", outgoingHeader());
    ASSERT_TRUE(passTo(minutes_ + std::chrono::seconds(10)));
    const auto afterDeletion = objectsRegistrationsFrom(beforeDeletion);
    ASSERT_FALSE(afterDeletion.empty());
    EXPECT_EQ(1, afterDeletion.back().backendstoregister_size()) << "the backend discovered anew waits again";
}

}  // namespace
}  // namespace vln
