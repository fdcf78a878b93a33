/*
 * Exercises how entities of other accounts, named by correlation headers, are queued for
 * registration, carried in requests, answered and finally given up. The fixture plays the
 * controller: one helper collects what a request would carry and another feeds back an answer.
 * Collecting is not a passive look, since it uses up one of an entity's limited attempts, so the
 * order and number of requests matter. The same tests cover friend accounts, the queue of
 * unresolved backends and the bounds of the queues, with the captured log as a second witness.
 */
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "DTOProtocolBuffers.pb.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/backends/FederationManager.h"
#include "agent/core/NodePropertiesManager.h"
#include "tests/support/TestAppAgentState.h"

namespace vln {
namespace agent {
namespace {

using Key = FederationManager::UnregisteredMetadataKey;
using KeyTexts = std::tuple<std::string, std::string, std::string>;

class FederationManagerTest : public ::testing::Test {
protected:
    // Sets the identity of this side, account acct1 and application 3. The backend test depends on
    // both, since a header must name exactly this pair.
    FederationManagerTest() {
        state_.agentIdentity->accountGUID = agent::SharedText("acct1");
        state_.agentIdentity->applicationId = 3;
    }

    CorrelationHeader header(const std::string& text) {
        return CorrelationHeader(text, test::TestAppAgentState::kTierId, state_.capturedLog());
    }

    // The entities one registration request carries.
    std::set<KeyTexts> request() {
        // Each call counts as one more attempt for the entities it carries, and a call can also
        // drop those that have used up theirs. Calling it twice in a check is therefore not the
        // same as calling it once.
        FederationManager::MetadataKeyMessages keys;
        federation_.updateUnRegisteredMetadata(keys);
        std::set<KeyTexts> carried;
        for (const auto& key : keys) {
            carried.emplace(key.accountkey(), key.id(), key.entitytype());
        }
        return carried;
    }

    // Plays the controller's answer for a single entity; the three key parts must equal the queued
    // ones for the answer to reach it.
    void registered(const Key& key, std::int64_t id) {
        FederationManager::RegisteredMetadataMessages answer;
        auto* entry = answer.Add();
        entry->mutable_unregisteredmetadatakey()->set_accountkey(key.accountKey);
        entry->mutable_unregisteredmetadatakey()->set_id(key.id);
        entry->mutable_unregisteredmetadatakey()->set_entitytype(key.entityType);
        entry->set_registeredid(id);
        federation_.onMetadataRegistered(answer);
    }

    // Goes through the node properties, the way a live change arrives, so it takes effect on a
    // manager that already exists.
    void switchOff() {
        com::orrisant::ee::dto::pb::NodeProperties update;
        auto* pair = update.add_namevaluepairs();
        pair->set_name("support-federated-app-correlation");
        pair->set_value("0");
        state_.nodePropertiesManager->updateNodeProperties(update);
    }

    test::TestAppAgentState state_;
    // Must stay below state_: members are built in declaration order, and this reference is taken
    // from the finished state.
    FederationManager& federation_ = *state_.federationManager;
};

TEST_F(FederationManagerTest, FriendsComeFromTheConfigurationWhileTheSwitchIsOn) {
    FederationManager::Config config;
    // The repeated acct2 checks that a duplicate key in the configuration does no harm to the
    // lookups.
    for (const char* key : {"acct2", "acct9", "acct2"}) {
        config.add_federatedfriendaccountkeys(key);
    }
    federation_.updateConfig(config);
    EXPECT_TRUE(federation_.isFederationFriend("acct2"));
    EXPECT_TRUE(federation_.isFederationFriend("acct9"));
    EXPECT_FALSE(federation_.isFederationFriend("acct3"));
    EXPECT_EQ(1u, state_.capturedLog().count("Using federation configuration federatedFriendAccountKeys: \"acct2\""));

    // With the switch off, even an account that is still in the configuration is no friend.
    switchOff();
    EXPECT_FALSE(federation_.supportFederatedAppCorrelation());
    EXPECT_FALSE(federation_.isFederationFriend("acct2"));
    federation_.resetConfig();
    federation_.updateConfig(FederationManager::Config());
    // The count stays at the one line from the first update, so neither the reset nor the empty
    // configuration logged another.
    EXPECT_EQ(1u, state_.capturedLog().count("Using federation configuration"));
}

TEST_F(FederationManagerTest, UpstreamEntitiesAreRegisteredOnceAndKeepTheirFirstId) {
    const CorrelationHeader fromOtherAccount = header("acctguid=acct2*appId=-7*cidfrom=44*cidto=12*etypeorder=HTTP");
    // An id of -1 means that the entity is known but has no registered id yet.
    const FederatedEntityIds pending = federation_.registerExternalMetaData(fromOtherAccount);
    EXPECT_EQ(-1, pending.componentId);
    EXPECT_EQ(-1, pending.applicationId);
    EXPECT_EQ(-1, pending.accountId);
    EXPECT_TRUE(federation_.hasUnRegisteredMetadatas());
    EXPECT_TRUE(state_.capturedLog().contains(
        "Queue registration of federated entity acctKey=acct2, id=-7, type=FEDERATED_APPLICATION"));
    federation_.registerExternalMetaData(fromOtherAccount);
    EXPECT_EQ((std::set<KeyTexts>{{"acct2", "44", "FEDERATED_COMPONENT"},
                                  {"acct2", "-7", "FEDERATED_APPLICATION"},
                                  {"acct2", "acct2", "FEDERATED_ACCOUNT"}}),
              request());
    EXPECT_TRUE(state_.capturedLog().contains(
        "Schedule registeration of federated entity acctKey=acct2, id=44, type=FEDERATED_COMPONENT - attempt 1"));

    registered({"acct2", "44", "FEDERATED_COMPONENT"}, 42);
    // A second answer for the same component with 43 must not replace 42, as the check on
    // componentId shows.
    registered({"acct2", "44", "FEDERATED_COMPONENT"}, 43);
    registered({"acct2", "-7", "FEDERATED_APPLICATION"}, 5);
    registered({"acct2", "acct2", "FEDERATED_ACCOUNT"}, 6);
    EXPECT_FALSE(federation_.hasUnRegisteredMetadatas());
    const FederatedEntityIds ids = federation_.registerExternalMetaData(fromOtherAccount);
    EXPECT_EQ(42, ids.componentId) << "the first id is kept";
    EXPECT_EQ(5, ids.applicationId);
    EXPECT_EQ(6, ids.accountId);

    // This header names no component, so there is nothing to register and the id is 0, not the -1
    // of a pending entity.
    const FederatedEntityIds noLinks = federation_.registerExternalMetaData(header("acctguid=acct2*appId=-7"));
    EXPECT_EQ(0, noLinks.componentId);

    // An entry without a key is still taken in: the parts of the absent key read as protobuf
    // defaults, and the id 8 is found under them.
    FederationManager::RegisteredMetadataMessages withoutKey;
    withoutKey.Add()->set_registeredid(8);
    federation_.onMetadataRegistered(withoutKey);
    EXPECT_EQ(8, federation_.metadataRegisteredId({"", "", ""}));
}

TEST_F(FederationManagerTest, AnEntityIsCarriedAtMostAHundredTimes) {
    federation_.registerExternalAccountMetaData("acct2");
    for (std::uint32_t attempt = 1; attempt <= FederationManager::kMaxRegistrationAttempts; ++attempt) {
        ASSERT_EQ(1u, request().size()) << attempt;
    }
    // Carrying the entity for the last allowed time does not remove it. Only the next request
    // notices that its attempts are used up, drops it and comes back empty.
    EXPECT_TRUE(federation_.hasUnRegisteredMetadatas());
    EXPECT_TRUE(request().empty());
    EXPECT_FALSE(federation_.hasUnRegisteredMetadatas());

    // A given-up entity still answers -1, but it is not queued again.
    EXPECT_EQ(-1, federation_.registerExternalAccountMetaData("acct2"));
    EXPECT_TRUE(state_.capturedLog().contains(
        "Ignore registration of federated entity acctKey=acct2, id=acct2, type=FEDERATED_ACCOUNT - already "
        "blacklisted"));
    EXPECT_FALSE(federation_.hasUnRegisteredMetadatas());

    // Giving up only stops the requests; an answer that arrives afterwards is still accepted and
    // its id is used.
    registered({"acct2", "acct2", "FEDERATED_ACCOUNT"}, 9);
    EXPECT_EQ(9, federation_.registerExternalAccountMetaData("acct2")) << "a late answer still registers it";
}

TEST_F(FederationManagerTest, FederatedBackendsWaitForTheNextRegistrationAnswer) {
    const CorrelationHeader unresolved = header("acctguid=acct2*appId=-7*unresolvedexitid=31");
    federation_.scheduleFederatedBackendForResolution(unresolved);
    // Scheduling the same backend twice must leave one entry, which the key count below confirms.
    federation_.scheduleFederatedBackendForResolution(unresolved);
    EXPECT_TRUE(federation_.hasFederatedUnresolvedBackends());
    FederationManager::BackendKeyMessages keys;
    federation_.updateFederatedUnresolvedBackends(keys);
    ASSERT_EQ(1, keys.size());
    EXPECT_EQ(31, keys.Get(0).unresolvedbackendid());
    EXPECT_EQ("acct2", keys.Get(0).upstreamacctguid());
    EXPECT_EQ("-7", keys.Get(0).upstreamappid());
    EXPECT_TRUE(state_.capturedLog().contains(
        "Schedule resolution of federated backend backendId=31, acctKey=acct2, appId=-7"));

    // The answer names no backends; it simply empties the queue.
    federation_.onFederatedUnresolvedBackendsResolved();
    EXPECT_FALSE(federation_.hasFederatedUnresolvedBackends());
}

TEST_F(FederationManagerTest, ABackendIsResolvedWhenTheLastHopNamesThisAccountAndApplication) {
    struct Case {
        std::string header;
        bool resolved;
    };
    // The last hop must have the form Ex, account, colon, application. Only Exacct1:3 fits this
    // side; the other rows change the application, change the account, give a plain component id
    // or have no hop at all.
    const Case cases[] = {
        {"acctguid=acct2*appId=8*cidfrom=44*cidto=Exacct1:3*etypeorder=HTTP", true},
        {"acctguid=acct2*appId=8*cidfrom=44*cidto=Exacct1:4*etypeorder=HTTP", false},
        {"acctguid=acct2*appId=8*cidfrom=44*cidto=Exacct9:3*etypeorder=HTTP", false},
        {"acctguid=acct2*appId=8*cidfrom=44*cidto=3*etypeorder=HTTP", false},
        {"acctguid=acct2*appId=8", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.resolved, federation_.isFederatedBackendResolved(header(c.header))) << c.header;
    }
    // One line for five headers, so unresolved ones do not log it.
    EXPECT_EQ(1u, state_.capturedLog().count("Federated backend has been resolved cidTo Exacct1:3"));
}

// Headers are outside input: a caller naming ever new applications and backends of a friend
// account must not grow the queues, nor the memory of entities given up.
TEST_F(FederationManagerTest, ManyUpstreamsQueueNoMoreThanTheBoundsAndGivenUpOnesAreForgottenBeyondTheirs) {
    // Fifty more than the queue holds: with a bound of 100 that makes 150 distinct entities, of
    // which the last 50 are refused.
    const std::size_t flood = FederationManager::kMaxPendingMetadata + 50;
    for (std::size_t i = 0; i < flood; ++i) {
        federation_.registerExternalAppMetaData("acct2", static_cast<std::int64_t>(i));
        federation_.scheduleFederatedBackendForResolution(
            header("acctguid=acct2*appId=" + std::to_string(i) + "*unresolvedexitid=31"));
    }
    // This request is the first attempt for the queued entities, which is why the first round
    // below starts counting at 1.
    EXPECT_EQ(FederationManager::kMaxPendingMetadata, request().size());
    FederationManager::BackendKeyMessages backends;
    federation_.updateFederatedUnresolvedBackends(backends);
    EXPECT_EQ(FederationManager::kMaxPendingBackends, static_cast<std::size_t>(backends.size()));
    // Fifty refusals in a row give one line, so a flood of headers does not flood the log.
    EXPECT_EQ(1u, state_.capturedLog().count(
                      "Maximum of 100 federated entities waiting for registration reached, further ones are not "
                      "registered"));
    EXPECT_EQ(1u, state_.capturedLog().count(
                      "Maximum of 100 federated backends waiting for resolution reached, further ones are not "
                      "resolved"));

    federation_.onFederatedUnresolvedBackendsResolved();
    federation_.scheduleFederatedBackendForResolution(header("acctguid=acct2*appId=1*unresolvedexitid=31"));
    EXPECT_TRUE(federation_.hasFederatedUnresolvedBackends()) << "an answer makes room again";

    // Entities carried a hundred times are given up, which makes room for new ones; past the
    // bound of given-up entities, the oldest ones are no longer remembered as given up.
    std::int64_t next = static_cast<std::int64_t>(flood);
    // One round more than the number of full queues that fit the bound, so the given-up entities
    // exceed it by the end.
    const std::size_t rounds = FederationManager::kMaxBlacklistedMetadata / FederationManager::kMaxPendingMetadata + 1;
    for (std::size_t round = 0; round < rounds; ++round) {
        // The first round's entities were carried once above.
        std::uint32_t carried = round == 0 ? 1 : 0;
        // The condition itself sends the request. The loop ends on the first request that is not
        // full, the one that drops the exhausted entities, so carried counts only the full ones.
        while (request().size() == FederationManager::kMaxPendingMetadata) {
            ++carried;
        }
        ASSERT_EQ(FederationManager::kMaxRegistrationAttempts, carried) << round;
        EXPECT_FALSE(federation_.hasUnRegisteredMetadatas()) << "all given up";
        // Refills the emptied queue with ids never used before, since a given-up id would be
        // refused and leave the queue short.
        for (std::size_t i = 0; i < FederationManager::kMaxPendingMetadata; ++i) {
            federation_.registerExternalAppMetaData("acct2", next++);
        }
    }
    // Uses up the batch queued by the last round, so that nothing else is pending when the final
    // checks run.
    for (std::uint32_t attempt = 1; attempt <= FederationManager::kMaxRegistrationAttempts; ++attempt) {
        ASSERT_EQ(FederationManager::kMaxPendingMetadata, request().size());
    }
    EXPECT_TRUE(request().empty());
    // Id 0 belongs to the first batch given up and is expected to be still remembered, so it is
    // refused with a log line.
    federation_.registerExternalAppMetaData("acct2", 0);
    EXPECT_TRUE(state_.capturedLog().contains(
        "Ignore registration of federated entity acctKey=acct2, id=0, type=FEDERATED_APPLICATION - already "
        "blacklisted"));
    // The last batch has the ids from next - 100 to next - 1, so this is the final id of the batch
    // before it.
    const std::int64_t forgotten = next - static_cast<std::int64_t>(FederationManager::kMaxPendingMetadata) - 1;
    federation_.registerExternalAppMetaData("acct2", forgotten);
    // The request carries just this one entity, which shows both that it was accepted again and
    // that id 0 was not.
    EXPECT_EQ((std::set<KeyTexts>{{"acct2", std::to_string(forgotten), "FEDERATED_APPLICATION"}}), request())
        << "given up beyond the bound, so queued again";
}

}  // namespace
}  // namespace agent
}  // namespace vln
