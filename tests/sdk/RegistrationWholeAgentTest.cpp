// Registration with the controller seen through the C interface against the controller stand-in:
// transactions the controller registers and deletes, backend ids this tier resolves for its
// callers, the federated entities of a friend account, development mode and on-demand
// diagnostic sessions.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentEventData.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "AppAgentSnapshotData.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "tests/sdk/PollingWholeAgentFixture.h"
#include "velanor.h"

namespace vln {
namespace {

using namespace test;
using namespace std::chrono_literals;
using velanor::pb::Agent::AgentConfigResponse;
using velanor::pb::Agent::Objects::RegistrationRequest;
using velanor::pb::Agent::Objects::RegistrationResponse;

// The caller headers in the tests below spell these two values out after acctguid=, so changing
// one here means changing those headers as well.
constexpr char kOwnAccount[] = "acct1";
constexpr char kFriendAccount[] = "acct2";

// This node's registration, with the account it belongs to and the friend account whose
// transactions it may continue.
AgentConfigResponse accountAnswer() {
    // Starts from the plain registration, so tests that use this answer keep the same node and
    // tier ids and differ only in the account data.
    AgentConfigResponse answer = registrationAnswer();
    answer.set_accountguid(kOwnAccount);
    answer.set_federationconfigexists(true);
    answer.mutable_federationfriendsconfig()->add_federatedfriendaccountkeys(kFriendAccount);
    return answer;
}

// A test calls startWith first, since it starts the agent and adds the backend "inventory" that
// the outgoing headers are made for. Tests then drive time with passTo and change the controller's
// answer with poll.
class RegistrationWholeAgentTest : public PollingWholeAgentTest {
protected:
    // Every configuration answer is this one unless a poll is answered otherwise.
    void startWith(const AgentConfigResponse& answer) {
        // Both paths get the same answer, so a poll that nobody prepared repeats the registration
        // instead of changing it.
        standIn_.respond(kFirstConfigPath, StandInResponse::protobuf(answer));
        standIn_.respond(kConfigPath, StandInResponse::protobuf(answer));
        // A failed ASSERT only leaves this helper, so callers wrap startWith in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_NO_FATAL_FAILURE(start());
        vln_backend_declare("HTTP", "inventory");
        vln_backend_set_identifying_property("inventory", "HOST", "inventory");
        ASSERT_EQ(vln_backend_add("inventory"), 0);
    }

    // One request continuing the caller's header.
    static void continueRequest(const char* transaction, const std::string& header) {
        // The request ends at once without an exit call, so whatever the agent later sends to the
        // controller stems from the header alone.
        vln_bt_handle bt = vln_bt_begin(transaction, header.c_str());
        vln_bt_end(bt);
    }
};

// The SDK's agent takes no backend rules from the controller: each answer that registers the node
// anew installs the default ones instead.
TEST_F(RegistrationWholeAgentTest, EveryAnswerThatChangesTheRegistrationInstallsTheDefaultBackendRules) {
    // Logged when the default rules are installed, so counting this text counts the installations:
    // one after the start, still one after an unchanged answer, two after the node id changes.
    const std::string generated =
        "generating backend identification rules as no backend config received from controller";
    AgentConfigResponse withRules = registrationAnswer();
    withRules.mutable_autodiscoverybackendconfigholder()->set_lastmodifiedtimestamp(5);
    auto* rule = withRules.mutable_autodiscoverybackendconfigholder()->add_backendconfigs();
    rule->set_id("1");
    rule->set_name("web calls");
    rule->set_priority(0);
    rule->set_backendtype("HTTP");
    rule->set_iscorrelationenabled(true);
    rule->set_isenabled(true);
    ASSERT_NO_FATAL_FAILURE(startWith(withRules));
    EXPECT_EQ(agentLog_->count(generated), 1u);

    // The same answer again changes nothing in the registration, so the count must stay at one
    // although the answer carries a rule.
    poll(withRules);
    EXPECT_EQ(agentLog_->count(generated), 1u);

    // Only the node id differs from the answer before, which shows that this change alone is
    // enough for a new installation.
    AgentConfigResponse movedNode = withRules;
    movedNode.set_componentnodeid(34);
    poll(movedNode);
    // The answer is applied once its exchange has logged its outcome, which is all a poll waits for.
    EXPECT_TRUE(agentLog_->waitFor("Registration information received Node ID=34"));
    // Waits for the second occurrence; the exact counts below then fail if the answer was applied
    // more than once.
    EXPECT_TRUE(agentLog_->waitFor(generated, 2));
    EXPECT_EQ(agentLog_->count("Registration information received Node ID=34"), 1u);
    EXPECT_EQ(agentLog_->count(generated), 2u);
    EXPECT_EQ(agentLog_->count("received backend config rules"), 0u);
}

TEST_F(RegistrationWholeAgentTest, ARegisteredTransactionIsNamedByIdUntilTheControllerDeletesIt) {
    ASSERT_NO_FATAL_FAILURE(startWith(registrationAnswer()));
    // Registrations are answered without an id for the transaction at first, so the header after
    // the one at 5 s still has to carry its name.
    registerTransactions_ = false;
    registerEverything();
    // The header itself is not needed here: the call makes the agent discover "Checkout", so that
    // the registration at 5 s has a transaction to offer.
    outgoingHeader("Checkout", "inventory");
    ASSERT_TRUE(passTo(6s));
    const std::string named = outgoingHeader("Checkout", "inventory");
    EXPECT_NE(named.find("btname=Checkout*bttype="), std::string::npos) << named;

    // Registrations go out at 5 s and 15 s, so by 16 s there are two, and the second, offered[1],
    // is the first one answered with an id.
    registerTransactions_ = true;
    ASSERT_TRUE(passTo(16s));
    const auto offered = objectsRegistrationsFrom(0);
    ASSERT_EQ(2u, offered.size());
    ASSERT_EQ(1, offered[1].transactionstoregister_size()) << "offered until an answer tries to register it";
    const auto& checkout = offered[1].transactionstoregister(0);
    EXPECT_EQ("Checkout", checkout.internalname());
    EXPECT_FALSE(checkout.entrypointtype().empty());
    // Presence is checked apart from the value, because an unset protobuf bool also reads as
    // false.
    EXPECT_TRUE(checkout.has_background());
    EXPECT_FALSE(checkout.background());
    EXPECT_EQ(22, checkout.componentid());
    const std::string registered = outgoingHeader("Checkout", "inventory");
    EXPECT_NE(registered.find("*btid=7*"), std::string::npos) << registered;
    EXPECT_EQ(registered.find("btname="), std::string::npos) << registered;
    // Registrations would be due at 25 s and 35 s; the count staying at two shows that none is
    // sent when nothing waits for an id.
    ASSERT_TRUE(passTo(36s));
    EXPECT_EQ(2u, objectsRegistrationsFrom(0).size()) << "nothing waits any more";

    AgentConfigResponse deleted = registrationAnswer();
    deleted.add_deletedbts(7);
    // Taken before the poll, so that the two registrations from the start of the test are left out
    // of the count after the deletion.
    const std::size_t beforeDeletion = standIn_.requestCount();
    poll(deleted);
    // This request also discovers the transaction anew; without it the next registration would
    // have nothing to offer.
    const std::string rediscovered = outgoingHeader("Checkout", "inventory");
    EXPECT_NE(rediscovered.find("btname=Checkout*bttype="), std::string::npos) << rediscovered;
    ASSERT_TRUE(passTo(minutes_ + 10s));
    const auto afterDeletion = objectsRegistrationsFrom(beforeDeletion);
    ASSERT_EQ(1u, afterDeletion.size());
    ASSERT_EQ(1, afterDeletion[0].transactionstoregister_size());
    EXPECT_EQ("Checkout", afterDeletion[0].transactionstoregister(0).internalname());
    const std::string again = outgoingHeader("Checkout", "inventory");
    // The transaction gets a new id, 8, and does not fall back to the deleted 7.
    EXPECT_NE(again.find("*btid=8*"), std::string::npos) << again;
}

TEST_F(RegistrationWholeAgentTest, ABackendIdThisTierResolvesIsSentUntilTheControllerConfirmsIt) {
    ASSERT_NO_FATAL_FAILURE(startWith(accountAnswer()));
    // Tier 21 of this application called this tier through a backend the controller has not
    // resolved yet.
    continueRequest("Orders", "appId=11*acctguid=acct1*btid=7*cidfrom=21*etypeorder=HTTP*cidto={[UNRESOLVED][42]}");
    // Covers the registrations at 5 s and 15 s. Neither answer confirms the id, so both must carry
    // 42, and exactly once each.
    ASSERT_TRUE(passTo(16s));
    const auto sent = objectsRegistrationsFrom(0);
    ASSERT_EQ(2u, sent.size()) << "the id waits for the controller";
    for (const RegistrationRequest& body : sent) {
        ASSERT_EQ(1, body.backendstoresolve_size());
        EXPECT_EQ(42, body.backendstoresolve(0));
    }
    EXPECT_EQ(0, sent[0].transactionstoregister_size()) << "the calling tier registers the transaction";

    // The confirmation ties backend id 42 to component 22, this tier, with the exit type HTTP that
    // the caller's header named.
    AgentConfigResponse confirms = accountAnswer();
    auto* resolution = confirms.mutable_exitcallinforeponse()->mutable_exitcallinfo()->add_resolutioninfo();
    resolution->mutable_parent()->set_id(42);
    resolution->set_applicationcomponentid(22);
    resolution->mutable_resolutioninfo()->set_exitpointtype("HTTP");
    // poll returns the request the agent sent, which was built before this answer arrived. It
    // therefore still asks for the whole map, and only the next poll can show the effect of the
    // confirmation.
    EXPECT_TRUE(poll(confirms).exitcallinforequest().fullbackendresolutionmapresponse())
        << "asks for the whole map while the id is unconfirmed";
    const std::size_t afterConfirmation = standIn_.requestCount();
    EXPECT_FALSE(poll(accountAnswer()).exitcallinforequest().fullbackendresolutionmapresponse());
    EXPECT_TRUE(objectsRegistrationsFrom(afterConfirmation).empty()) << "nothing waits any more";
}

// An entity of another account that the controller never registers is given up after a hundred
// registrations carried it, while the registrations go on for the transaction still waiting.
TEST_F(RegistrationWholeAgentTest, TheEntitiesOfAFriendAccountAreSentAtMostAHundredTimes) {
    ASSERT_NO_FATAL_FAILURE(startWith(accountAnswer()));
    continueRequest("Orders", "appId=99*acctguid=acct2*btid=5*cidfrom=8*etypeorder=HTTP*cidto={[UNRESOLVED][31]}");
    // Registrations run at 5 s and every 10 s after it, so 5 s + 102 * 10 s = 1025 s takes in 1 +
    // 102 = 103 of them: a hundred with the entities and three beyond the limit.
    ASSERT_TRUE(passTo(5s + 102 * 10s));
    const auto sent = objectsRegistrationsFrom(0);
    ASSERT_EQ(103u, sent.size());
    // Indexes 0 to 99 are the hundred registrations that may carry the keys; index 100 is the
    // first that must not. ASSERT stops at the first wrong one instead of reporting each that
    // follows.
    for (std::size_t i = 0; i < 100; ++i) {
        ASSERT_EQ(3, sent[i].unregisteredmetadatakeys_size()) << i;
    }
    for (const auto& key : sent[0].unregisteredmetadatakeys()) {
        EXPECT_EQ(kFriendAccount, key.accountkey());
    }
    EXPECT_EQ(0, sent[100].unregisteredmetadatakeys_size());
    EXPECT_EQ(0, sent[102].unregisteredmetadatakeys_size());
    EXPECT_EQ(1, sent[102].transactionstoregister_size()) << "the transaction still waits";
}

// Adds only the parameter interface: TestWithParam would bring in a second testing::Test base
// beside the fixture's own.
class DevelopmentModeWholeAgentTest : public RegistrationWholeAgentTest, public ::testing::WithParamInterface<int> {};

// Development mode stays on up to the threshold's calls per minute and is suspended above it.
TEST_P(DevelopmentModeWholeAgentTest, IsSuspendedWithAWarningAndAnEventOnlyAboveTheThreshold) {
    AgentConfigResponse development = registrationAnswer();
    development.set_instrumentationlevel("DEVELOPMENT");
    ASSERT_NO_FATAL_FAILURE(startWith(development));
    const int calls = GetParam();
    // No time passes between these calls, so they all fall into the first minute and its calls per
    // minute equal the parameter.
    for (int i = 0; i < calls; ++i) {
        vln_bt_end(vln_bt_begin("Checkout", nullptr));
    }
    ASSERT_TRUE(passTo(61s));
    const std::string text =
        "Dev Mode suspended because current CPM " + std::to_string(calls) + " exceeds suspend threshold 500";
    // The threshold itself is still allowed: 500 > 500 is false and expects no warning and no
    // event, 501 > 500 is true and expects one of each.
    const bool suspended = calls > 500;
    const auto lines = exchanges_->lines();
    EXPECT_EQ(suspended ? 1 : 0, std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
                  return line.level == agent::LogLevel::WARN && line.message == text;
              }));
    std::size_t sentAsEvent = 0;
    for (const auto& request : standIn_.requests()) {
        velanor::pb::Agent::EventDataRequest body;
        // The path is tested before parsing, because the bytes of another protobuf message may
        // parse as this type too.
        if (request.path() != kEventDataPath || !request.parseBody(body)) {
            continue;
        }
        const auto& events = body.events().agentedlist();
        // Adds up over every upload, so an event sent again in a later one would make the sum 2
        // and fail the test.
        sentAsEvent += static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const auto& event) {
            return event.summary() == text && event.type() == "AGENT_EVENT" && event.notificationseverity() == "WARN";
        }));
    }
    EXPECT_EQ(suspended ? 1u : 0u, sentAsEvent);
}

INSTANTIATE_TEST_SUITE_P(CallsPerMinute, DevelopmentModeWholeAgentTest, ::testing::Values(500, 501));

TEST_F(RegistrationWholeAgentTest, AnOnDemandDiagnosticSessionTakesSnapshotsOfItsRegisteredTransaction) {
    ASSERT_NO_FATAL_FAILURE(startWith(registrationAnswer()));
    // The session below refers to the transaction by id 7, so "Checkout" has to be discovered and
    // registered at 5 s before that answer arrives.
    registerEverything();
    outgoingHeader("Checkout", "inventory");
    ASSERT_TRUE(passTo(6s));
    AgentConfigResponse session = registrationAnswer();
    auto* configuration = session.mutable_btconfigurations()->add_configurations();
    // The policy and the session must name the same id: the policy turns on-demand snapshots on
    // for 10 minutes, the session supplies the GUID and the count.
    configuration->set_btid(7);
    auto* policy = configuration->mutable_configuration()->mutable_policy();
    policy->set_collectingondemandsnapshots(true);
    policy->set_ondemandsnapshotcollectiondurationinminutes(10);
    auto* diagnostic = session.add_diagnosicsessions();
    diagnostic->set_btid(7);
    diagnostic->set_sessionguid("session-1");
    diagnostic->set_count(5);
    poll(session);
    // The poll's completion goes on applying the answer after its outcome is logged.
    EXPECT_TRUE(exchanges_->waitFor("Diagnostic session configured for Business transaction Checkout"));

    // Taken once the session is in force, so uploads from before it do not count.
    const std::size_t before = standIn_.requestCount();
    outgoingHeader("Checkout", "inventory");
    ASSERT_TRUE(passTo(minutes_ + 6s));
    std::size_t inSession = 0;
    for (const auto& request : requestsFrom(before)) {
        velanor::pb::Agent::SnapshotDataRequest body;
        if (request.path() != kSnapshotDataPath || !request.parseBody(body)) {
            continue;
        }
        for (const auto& snapshot : body.rsds()) {
            inSession += snapshot.diagnosticsessionguid() == "session-1" ? 1 : 0;
        }
    }
    // One request was made, so one snapshot carries the session's GUID although the session allows
    // five.
    EXPECT_EQ(1u, inSession);
}

}  // namespace
}  // namespace vln
