/*
 * Exercises BusinessTransactionRegistry on a test agent state: how a key, an id or a correlation
 * header leads to a transaction, and how the controller's answers move transactions between the
 * registered, discovered, known and remote collections. A peer class reaches into the registry to
 * place transactions directly and to read the collections, while the fixture's helpers go through
 * the registry's public calls. Time, log and metric uploads are those of the test state, so limits
 * per minute, purges and counts can be checked exactly. Tests that need a fresh registry for each
 * case build their own state instead of using the fixture's. Several tests run many threads
 * against one registry to check that keys, limits and federated ids hold under contention.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentConfigRequest.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "DtoBase.pb.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/backends/FederationManager.h"
#include "agent/core/EventRegistry.h"
#include "agent/core/NodePropertiesManager.h"
#include "agent/core/OverflowReporter.h"
#include "agent/metrics/AppMetrics.h"
#include "agent/metrics/CrossAppBTInboundMetrics.h"
#include "agent/metrics/CrossAppMetrics.h"
#include "agent/metrics/MetricContainer.h"
#include "agent/metrics/TierIncomingExitCallMetrics.h"
#include "agent/metrics/TierMetrics.h"
#include "agent/transactions/BTMetrics.h"
#include "agent/transactions/BtNameAndType.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/registry/BusinessTransactionFactory.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"
#include "agent/transactions/registry/RecentTransactions.h"
#include "tests/support/MetricUploads.h"
#include "tests/support/TestAppAgentState.h"
#include "tests/support/TextOf.h"
#include "tests/support/TransactionRecords.h"

namespace vln {
namespace agent {

// Puts transactions where the controller's answers would put them, and reads the collections.
class BusinessTransactionRegistryTestPeer {
public:
    using TransactionPtr = BusinessTransactionRegistry::TransactionPtr;

    explicit BusinessTransactionRegistryTestPeer(BusinessTransactionRegistry& registry) : registry_(registry) {}

    // Files the transaction without passing through an answer. The table change count must go up
    // with it: look-ups keep what a thread found last together with that count, and an entry from
    // before the insertion would otherwise still be served.
    TransactionPtr addRegistered(const std::string& name, const std::string& type, std::int64_t id) {
        auto transaction = make(name, type, id, BusinessTransaction::REGISTERED);
        registry_.registeredTransactions_.insert(transaction);
        ++registry_.tableChanges_;
        return transaction;
    }
    TransactionPtr addKnown(const std::string& name, const std::string& type, std::int64_t id) {
        auto transaction = make(name, type, id, BusinessTransaction::KNOWN);
        registry_.knownTransactions_.insert(transaction);
        return transaction;
    }
    // As the controller's deletion of an id does.
    void deleteRegistered(std::int64_t id) {
        registry_.registeredTransactions_.get<BusinessTransactionRegistry::Id>().erase(id);
        ++registry_.tableChanges_;
    }
    void blacklist(const BtNameAndType& key) { registry_.blacklistedTransactions_.insert(key); }
    void refuseAtControllerLimit(const BtNameAndType& key) { registry_.overflowTransactions_.insert(key); }

    // Finds by key and then compares the pointer, so another transaction registered under the same
    // name and type doesn't count as this one. isDiscovered does the same for the discovered
    // table.
    bool isRegistered(const TransactionPtr& transaction) const {
        const auto& byKey = registry_.registeredTransactions_.get<BusinessTransactionRegistry::Key>();
        const auto found = byKey.find(transaction->key());
        return found != byKey.end() && *found == transaction;
    }
    bool isDiscovered(const TransactionPtr& transaction) const {
        const auto found = registry_.discoveredTransactions_.find(transaction->key());
        return found != registry_.discoveredTransactions_.end() && found->second == transaction;
    }
    std::size_t discoveredCount() const { return registry_.discoveredTransactions_.size(); }
    std::size_t knownCount() const { return registry_.knownTransactions_.size(); }
    std::size_t remoteCount() const { return registry_.remoteTransactions_.size(); }
    bool isKnown(std::int64_t id) const {
        return registry_.knownTransactions_.get<BusinessTransactionRegistry::Id>().count(id) != 0;
    }
    // The incoming-call containers: tier incoming, cross-application, cross-application per transaction.
    std::vector<std::size_t> incomingContainerCounts() const {
        // The order is what the tests compare against: {1, 1, 0} means one tier container, one
        // cross-application container and none per transaction.
        return {registry_.tierIncomingExitCallMetrics_.size(), registry_.crossAppMetrics_.size(),
                registry_.crossAppBTInboundMetrics_.size()};
    }

    metrics::TierIncomingExitCallMetrics* tierIncomingExitCallMetrics(std::int64_t upstreamId,
                                                                      const std::string& upstreamText) const {
        // A look-up that makes nothing, so a test can tell a missing container, null here, from
        // one that a start has made.
        return registry_.findContainer(registry_.tierIncomingExitCallMetrics_, {upstreamId, upstreamText});
    }

    metrics::AppMetrics& appMetrics() const { return *registry_.appMetrics_; }
    metrics::TierMetrics& tierMetrics() const { return *registry_.tierMetrics_; }
    metrics::TierMetrics* asyncTierMetrics(std::int64_t addId) const {
        const auto found = registry_.asyncTierMetrics_.find(addId);
        return found == registry_.asyncTierMetrics_.end() ? nullptr : found->second.get();
    }

private:
    // The record carries the id from the beginning, and the state is set afterwards by hand, so
    // registered and known transactions differ here just in their state and in the table the
    // caller files them in.
    TransactionPtr make(const std::string& name, const std::string& type, std::int64_t id,
                        BusinessTransaction::TransactionState state) {
        auto transaction = std::make_shared<BusinessTransaction>(registry_.appAgentState(),
                                                                 test::registeredRecord(name, type, id), true);
        transaction->setState(state);
        return transaction;
    }

    BusinessTransactionRegistry& registry_;
};

namespace {

using TransactionPtr = BusinessTransactionRegistry::TransactionPtr;

const std::string kDefaultName = "_VELANOR_DEFAULT_TX_";
// The overflow entry point type of the test agent: its information leaves it empty.
const std::string kOverflowType;
// These two are what the headers in the tests are measured against: appId=3 and acctguid=acct name
// this agent, while appId=4 or acctguid=other name somebody else.
constexpr std::int64_t kOwnAppId = 3;
const std::string kOwnAccount = "acct";

class BusinessTransactionRegistryTest : public ::testing::Test {
protected:
    // Runs after state_ has been built by its initializer, so the identity is in place before a
    // test's first request or header.
    BusinessTransactionRegistryTest() {
        state_->agentIdentity->applicationId = kOwnAppId;
        state_->agentIdentity->accountGUID = agent::SharedText(kOwnAccount);
    }

    BusinessTransactionRegistry& registry() { return *state_->businessTransactionRegistry; }
    test::CapturingLogger& log() { return state_->capturedLog(); }

    // Goes the way a node property update of the controller goes, as text. Switches are therefore
    // given as numbers: 0 turns one off, and the tests turn one on with 1 or 2.
    void setProperty(const std::string& name, std::uint64_t value) {
        com::orrisant::ee::dto::pb::NodeProperties update;
        auto* pair = update.add_namevaluepairs();
        pair->set_name(name);
        pair->set_value(std::to_string(value));
        state_->nodePropertiesManager->updateNodeProperties(update);
    }

    // Asks with a type of WEB unless told otherwise. The result is the key's own transaction or,
    // where the key is refused, the default transaction, so callers compare the name or the
    // pointer to know which they got.
    TransactionPtr request(const std::string& name, const std::string& type = "WEB") {
        return registry().getOrCreateBusinessTransaction({name, type}, true);
    }

    // As a configuration answer lists them: made ready first, then filed.
    void listKnown(const BusinessTransactionRegistry::DTOList& listed) {
        BusinessTransactionRegistry::ListUpdate update = registry().prepareListUpdate(listed);
        registry().onTransactionConfig(listed, update);
    }

    // Discovers count transactions named prefix0, prefix1, ...
    void discover(std::size_t count, const std::string& prefix = "discovered") {
        for (std::size_t i = 0; i < count; ++i) {
            request(prefix + std::to_string(i));
        }
    }

    std::unique_ptr<CorrelationHeader> header(const std::string& text) {
        return std::make_unique<CorrelationHeader>(text, test::TestAppAgentState::kTierId, log());
    }

    // An empty header text gives a request that originates here. The caller has to keep the
    // returned context for as long as the request is meant to run; several tests discard it at
    // once because they need just the effect of the start.
    std::shared_ptr<BusinessTransactionContext> start(const BtNameAndType& key, const std::string& headerText = "") {
        return registry().startBusinessTransaction(key, header(headerText), state_, "Unknown");
    }

    struct OneOfEach {
        TransactionPtr registered;
        TransactionPtr remote;
        TransactionPtr discovered;
        TransactionPtr known;
    };
    // Fills all four collections with one transaction each. Id 8 is unknown when it is asked for,
    // which is what makes it remote, and braces evaluate their entries from left to right, so the
    // order of creation is fixed.
    OneOfEach oneOfEachCollection() {
        return {peer_.addRegistered("checkout", "WEB", 7), registry().getRegisteredBusinessTransaction(8),
                request("search"), peer_.addKnown("cart", "WEB", 9)};
    }

    std::vector<std::string> linesAt(LogLevel level) const {
        std::vector<std::string> lines;
        for (const auto& line : state_->capturedLog().lines()) {
            if (line.level == level) {
                lines.push_back(line.message);
            }
        }
        return lines;
    }

    // Declared before peer_, whose initializer reads the registry out of it. It is shared because
    // a start takes the state as a shared pointer.
    const std::shared_ptr<test::TestAppAgentState> state_ = std::make_shared<test::TestAppAgentState>();
    BusinessTransactionRegistryTestPeer peer_{*state_->businessTransactionRegistry};
};

TEST_F(BusinessTransactionRegistryTest, NodePropertiesHaveTheirDefaultsAndFollowUpdates) {
    // Held by reference across the updates: the same object must show the new values, with no
    // second call to properties().
    const BusinessTransactionRegistryProperties& properties = registry().properties();
    EXPECT_EQ(50u, properties.getBusinessTransactionsLimit());
    EXPECT_EQ(2000u, properties.maxExitCallsPerSnapshot());
    EXPECT_EQ(500u, properties.maxDbExitCallsPerSnapshot());
    EXPECT_EQ(5000u, properties.maxCallElementsPerSnapshot());
    EXPECT_FALSE(properties.captureRawSQL());
    EXPECT_EQ(500u, properties.devModeSuspendCPM());
    EXPECT_TRUE(properties.supportThreadAddIdChain());

    setProperty("max-business-transactions", 7);
    // A value other than 0 and 1 still reads as true.
    setProperty("capture-raw-sql", 2);
    setProperty("support-thread-addId-chain", 0);
    EXPECT_EQ(7u, properties.getBusinessTransactionsLimit());
    EXPECT_TRUE(properties.captureRawSQL());
    EXPECT_FALSE(properties.supportThreadAddIdChain());
}

// The limit counts registered and discovered transactions, the default one only while it is
// not registered.
TEST_F(BusinessTransactionRegistryTest, NewKeysAreAcceptedUntilTheLimitCountReachesTheLimit) {
    // registered counts the default transaction too when it is there and not deleted; the loop
    // below subtracts it to learn how many ordinary ones to add.
    struct Case {
        std::string name;
        std::uint64_t limit;
        std::size_t registered;
        std::size_t discovered;
        bool defaultRegistered;
        bool defaultDeleted;
        bool accepted;
    };
    // A new key is accepted while the count is below the limit. With the default transaction
    // registered among 50, the other 49 count and 49 < 50 accepts. With 31 registered, 30 others
    // and 20 discovered make 50, which refuses. Once the default transaction is deleted nothing is
    // taken off for it: 20 + 30 refuses and 20 + 29 accepts.
    const std::vector<Case> cases = {
        {"49 of 50", 50, 20, 29, false, false, true},
        {"50 of 50", 50, 20, 30, false, false, false},
        {"50 discovered of 50", 50, 0, 50, false, false, false},
        {"the registered default transaction among 50 counts not", 50, 50, 0, true, false, true},
        {"the registered default transaction and 50 others", 50, 31, 20, true, false, false},
        {"a deleted default transaction counts no more", 50, 20, 30, true, true, false},
        {"a deleted default transaction leaves room for no extra one", 50, 20, 29, true, true, true},
        {"everything deleted: new keys are accepted again", 50, 0, 0, true, true, true},
        {"limit 0", 0, 0, 0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto state = std::make_shared<test::TestAppAgentState>();
        BusinessTransactionRegistry& registry = *state->businessTransactionRegistry;
        BusinessTransactionRegistryTestPeer peer(registry);
        com::orrisant::ee::dto::pb::NodeProperties update;
        auto* pair = update.add_namevaluepairs();
        pair->set_name("max-business-transactions");
        pair->set_value(std::to_string(c.limit));
        state->nodePropertiesManager->updateNodeProperties(update);

        // The default transaction, when there is one, is added first and so gets id 100, the id
        // that the deletion below names.
        std::int64_t id = 100;
        if (c.defaultRegistered) {
            peer.addRegistered(kDefaultName, kOverflowType, id++);
        }
        const std::size_t others = c.registered - (c.defaultRegistered && !c.defaultDeleted ? 1 : 0);
        for (std::size_t i = 0; i < others; ++i) {
            peer.addRegistered("registered" + std::to_string(i), "WEB", id++);
        }
        if (c.defaultDeleted) {
            peer.deleteRegistered(100);
        }
        // Discovered after the registered ones are in place, so each of them must itself pass the
        // limit. In the case of 20 registered and 30 discovered the last one is accepted at a
        // count of 49, and the new key then meets 50.
        for (std::size_t i = 0; i < c.discovered; ++i) {
            registry.getOrCreateBusinessTransaction({"discovered" + std::to_string(i), "WEB"}, true);
        }

        const TransactionPtr transaction = registry.getOrCreateBusinessTransaction({"new", "WEB"}, true);
        EXPECT_EQ(c.accepted ? "new" : kDefaultName, transaction->name());
        EXPECT_EQ(c.accepted ? "WEB" : kOverflowType, transaction->entryPointType());
        // A refused request may return a default transaction that is itself discovered, so being
        // discovered isn't enough; the name has to be the new one as well.
        EXPECT_EQ(c.accepted, peer.isDiscovered(transaction) && transaction->name() == "new");
    }
}

TEST_F(BusinessTransactionRegistryTest, ARefusedKeyIsLoggedCountedAndRunsAsTheDefaultTransaction) {
    setProperty("max-business-transactions", 1);
    // Takes the single place there is. The log is cleared afterwards so that the lines compared
    // below are those of the first refusal alone.
    const TransactionPtr own = request("checkout");
    log().clear();

    const TransactionPtr refused = request("search");
    EXPECT_EQ(kDefaultName, refused->name());
    EXPECT_TRUE(peer_.isDiscovered(refused)) << "the default transaction is created on first need, beyond the limit";
    EXPECT_TRUE(refused->registrationPending());
    // The whole INFO output is compared, in order: the refusal is reported before the default
    // transaction is created, and the reporter explains once that dropped transactions will be
    // logged from here on.
    EXPECT_EQ(
        (std::vector<std::string>{"Dropping transaction [search]",
                                  "Maximum transaction limit of 1 reached, no more transactions will be identified",
                                  "Business transaction limit reached, only dropped transactions will be logged",
                                  "Business transaction #1 will be dropped. Name=search, Type=WEB",
                                  "Created new BT Name=" + kDefaultName + ", Type="}),
        linesAt(LogLevel::INFO));
    EXPECT_TRUE(log().contains("Overflow unmonitored transaction [search], count [1]"));

    EXPECT_EQ(refused, request("search")) << "later refusals share the default transaction";
    EXPECT_TRUE(log().contains("Overflow unmonitored transaction [search], count [2]"));
    EXPECT_EQ(own, request("checkout")) << "a transaction discovered within the limit is still found at it";
    // The refused key gets no entry of its own: checkout and the default transaction are all there
    // is, one more than the limit of 1.
    EXPECT_EQ(2u, peer_.discoveredCount());
}

TEST_F(BusinessTransactionRegistryTest, RefusalsAtTheLimitAreLoggedAFewTimesAMinute) {
    setProperty("max-business-transactions", 1);
    request("checkout");
    // Twenty different names, yet the limit on repeated lines treats them as one kind of line,
    // since it goes by the message's pattern and not by the finished text. That is why the count
    // below looks for the common beginning.
    for (int n = 0; n < 20; ++n) {
        request("search" + std::to_string(n));
    }
    EXPECT_EQ(RepeatedLineLimit::kDefaultLinesPerMinute, log().count("Dropping transaction [search"));
    EXPECT_EQ(RepeatedLineLimit::kDefaultLinesPerMinute,
              log().count("Maximum transaction limit of 1 reached, no more transactions will be identified"));
}

// A burst of refusals has no later refusal to carry the count of its last minute: the minute's
// overflow report writes it once the minute has ended, and the agent at term (or when it
// replaces the state) whatever is left.
TEST(BusinessTransactionRegistryLines, TheLastMinutesRefusalsAreCountedOnceItEndsAndAtTerm) {
    // With five lines let through in a minute, 20 refusals hold back 15, and the 8 refusals of the
    // later burst hold back 3.
    const std::string ended = "Held back 15 lines like \"Dropping transaction [%1%]\" since the last one";
    const std::string atTerm = "Held back 3 lines like \"Dropping transaction [%1%]\" since the last one";
    auto state = std::make_unique<test::TestAppAgentState>();
    com::orrisant::ee::dto::pb::NodeProperties update;
    auto* pair = update.add_namevaluepairs();
    pair->set_name("max-business-transactions");
    pair->set_value("1");
    state->nodePropertiesManager->updateNodeProperties(update);
    const auto refuse = [&state](int count) {
        for (int n = 0; n < count; ++n) {
            state->businessTransactionRegistry->getOrCreateBusinessTransaction({"search" + std::to_string(n), "WEB"},
                                                                               true);
        }
    };
    state->businessTransactionRegistry->getOrCreateBusinessTransaction({"checkout", "WEB"}, true);
    refuse(20);

    // At 59 seconds a report writes no count, at 60 the next one does, and the report right after
    // it must not write it again.
    state->time().advance(std::chrono::seconds(59));
    state->overflowReporter->reportOverflows();
    EXPECT_FALSE(state->capturedLog().contains("Held back")) << "the minute has not ended";
    state->time().advance(std::chrono::seconds(1));
    state->overflowReporter->reportOverflows();
    state->overflowReporter->reportOverflows();
    EXPECT_EQ(1u, state->capturedLog().count(ended));

    // These fall into a new minute, so the first five are written again. No report follows after
    // that minute, which leaves the remaining three to writeHeldBack.
    refuse(8);
    std::size_t writtenAtTerm = 0;
    // The callback counts the line as it is written. Counting at that moment shows that the line
    // comes from writeHeldBack and comes once.
    state->capturedLog().onLine(atTerm, [&writtenAtTerm] { ++writtenAtTerm; });
    state->overflowReporter->repeatedLines().writeHeldBack();
    EXPECT_EQ(1u, writtenAtTerm);
}

TEST_F(BusinessTransactionRegistryTest, NamesAreCutTo200BytesAndTheDroppedLogGetsTheNameAsGiven) {
    // One byte past the cut: the 201-byte name and its first 200 bytes must lead to the same
    // transaction. getBusinessTransaction compares the key as given, so it finds the short form
    // and returns null for the long one.
    const std::string name200(200, 'n');
    const std::string name201 = name200 + "x";
    const TransactionPtr cut = request(name201);
    EXPECT_EQ(name200, cut->name());
    EXPECT_EQ(cut, request(name200));
    EXPECT_EQ(cut, registry().getBusinessTransaction({name200, "WEB"}));
    EXPECT_EQ(nullptr, registry().getBusinessTransaction({name201, "WEB"})) << "the look-up neither cuts nor creates";
    EXPECT_EQ(1u, peer_.discoveredCount());

    // A limit of 0 refuses each new name, though one transaction is already discovered. The two
    // log lines then differ on purpose: the registry's refusal shows the cut name of 200 bytes,
    // the dropped-transaction line all 201.
    setProperty("max-business-transactions", 0);
    log().clear();
    request(std::string(201, 'm'));
    EXPECT_TRUE(log().contains("Dropping transaction [" + std::string(200, 'm') + "]"));
    EXPECT_TRUE(
        log().contains("Business transaction #1 will be dropped. Name=" + std::string(201, 'm') + ", Type=WEB"));
}

TEST_F(BusinessTransactionRegistryTest, KeysTheControllerRefusedRunAsTheDefaultTransactionWithoutBeingDropped) {
    struct Case {
        std::string name;
        // A pointer to the peer's method, so that both ways a controller can refuse a key run
        // through the same checks.
        void (BusinessTransactionRegistryTestPeer::*refuse)(const BtNameAndType&);
        std::string debugLine;
    };
    const std::vector<Case> cases = {
        {"blacklisted", &BusinessTransactionRegistryTestPeer::blacklist,
         "BT marked as blacklisted. Name=bad, Type=WEB"},
        {"refused at the controller's limit", &BusinessTransactionRegistryTestPeer::refuseAtControllerLimit,
         "BT marked as overflow. Name=bad, Type=WEB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto state = std::make_shared<test::TestAppAgentState>();
        BusinessTransactionRegistry& registry = *state->businessTransactionRegistry;
        BusinessTransactionRegistryTestPeer peer(registry);
        (peer.*c.refuse)({"bad", "WEB"});
        (peer.*c.refuse)({kDefaultName, kOverflowType});

        // The default transaction's key was put on the same refusal list above, so this request
        // shows two things at once: the bad key is turned away, and what it is turned to is
        // created nevertheless. Were the default key subject to the lists, there would be nothing
        // left to run the request as.
        const TransactionPtr transaction = registry.getOrCreateBusinessTransaction({"bad", "WEB"}, true);
        EXPECT_EQ(kDefaultName, transaction->name());
        EXPECT_TRUE(peer.isDiscovered(transaction)) << "the default transaction's own key is never refused";
        EXPECT_TRUE(state->capturedLog().contains(c.debugLine));
        EXPECT_TRUE(state->capturedLog().contains("Overflow unmonitored transaction [bad], count [1]"));
        // A key refused by the controller isn't a victim of the agent's own limit: it counts as
        // overflow but leaves no dropped-transaction line.
        EXPECT_FALSE(state->capturedLog().contains("Dropping transaction"));
        EXPECT_FALSE(state->capturedLog().contains("will be dropped"));
        EXPECT_EQ(transaction, registry.getOrCreateBusinessTransaction({kDefaultName, kOverflowType}, true));
    }
}

TEST_F(BusinessTransactionRegistryTest, KnownTransactionsAreTakenIntoUseByKeyWithinTheLimitAndByIdAlways) {
    const TransactionPtr checkout = peer_.addKnown("checkout", "WEB", 7);
    const TransactionPtr search = peer_.addKnown("search", "WEB", 8);
    const TransactionPtr defaultKnown = peer_.addKnown(kDefaultName, kOverflowType, 9);

    // A known transaction becomes registered on the first request for its key: the same object
    // changes its state and its table, and the second request finds it as registered, which the
    // different log line shows.
    EXPECT_EQ(checkout, request("checkout"));
    EXPECT_EQ(BusinessTransaction::REGISTERED, checkout->state());
    EXPECT_TRUE(peer_.isRegistered(checkout));
    EXPECT_TRUE(log().contains("Found pre-registered Business transaction: name [checkout] id [7]"));
    EXPECT_TRUE(log().contains("Converted Business transaction from controller: name [checkout] id [7]"));
    EXPECT_EQ(checkout, request("checkout"));
    EXPECT_TRUE(log().contains("Found registered transaction: name [checkout] id [7]"));

    // Checkout, now registered, fills the limit of 1. The known search is therefore refused by
    // key, while the known default transaction is exempt and goes into use.
    setProperty("max-business-transactions", 1);
    const TransactionPtr refused = request("search");
    EXPECT_NE(search, refused) << "at the limit a known key is not taken into use";
    EXPECT_EQ(defaultKnown, refused) << "but the default transaction is";
    EXPECT_TRUE(peer_.isRegistered(defaultKnown));

    // Asking by id bypasses the limit, because the transaction continues one that the controller
    // already has. With it, all three known transactions have moved to the registered table, which
    // leaves the known one empty.
    EXPECT_EQ(search, registry().getRegisteredBusinessTransaction(8)) << "an id is taken whatever the count";
    EXPECT_TRUE(peer_.isRegistered(search));
    EXPECT_EQ(0u, peer_.knownCount());
    EXPECT_EQ(0u, peer_.remoteCount());
}

TEST_F(BusinessTransactionRegistryTest, AnUnknownIdOfThisApplicationBecomesOneRemoteTransaction) {
    // No table holds id 12, so a transaction without a name is made for it. It has its id already,
    // hence nothing is pending, and a second request for the id has to find the same object
    // instead of making another.
    const TransactionPtr remote = registry().getRegisteredBusinessTransaction(12);
    EXPECT_EQ(12, remote->btId());
    EXPECT_TRUE(remote->name().empty());
    EXPECT_FALSE(remote->registrationPending());
    EXPECT_TRUE(log().contains("New remote registered business transaction id 12"));
    EXPECT_EQ(remote, registry().getRegisteredBusinessTransaction(12));
    EXPECT_TRUE(log().contains("Remote registered txn found id: 12"));
    EXPECT_EQ(1u, peer_.remoteCount());
    EXPECT_EQ(0u, peer_.discoveredCount()) << "remote transactions count towards no limit";
}

TEST_F(BusinessTransactionRegistryTest, OnlyAHeaderOfThisApplicationAndAccountNeedsNoRegistration) {
    struct Case {
        std::string header;
        bool needed;
        std::string traceLine;
    };
    // No registration is needed when the header switches detection off, or gives a transaction id
    // of this application; a missing account reads as this account. Another account, another
    // application, no application id and one that is no number all need it. The trace line is
    // written just for the two real mismatches.
    const std::vector<Case> cases = {
        {"", true, ""},
        {"notxdetect=true", false, ""},
        {"appId=3*btid=7", false, ""},
        {"appId=3*acctguid=acct*btid=7", false, ""},
        {"appId=3*acctguid=other*btid=7", true, "incoming correlation header from acct other to acct acct"},
        {"appId=4*btid=7", true, "incoming correlation header from app 4 to app 3"},
        {"btid=7*btname=a*bttype=WEB", true, ""},
        {"appId=x*btid=7", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        const auto parsed = header(c.header);
        // Parsing a header may write lines of its own, so the log is emptied between parsing and
        // the check.
        log().clear();
        EXPECT_EQ(c.needed, registry().needsRegistration(*parsed));
        if (c.traceLine.empty()) {
            EXPECT_TRUE(linesAt(LogLevel::TRACE).empty());
        } else {
            EXPECT_EQ(std::vector<std::string>{c.traceLine}, linesAt(LogLevel::TRACE));
        }
    }
}

TEST_F(BusinessTransactionRegistryTest, AHeaderIdWinsOverNamesAndHeaderNamesOverTheApplicationsKey) {
    struct Case {
        std::string header;
        std::string name;
        std::int64_t id;
    };
    // From top to bottom: no header leaves the application's key; an id of this application and
    // account wins, and the remote transaction made for it has no name; the id of another
    // application is ignored and the header's names are used; names without an id are used as
    // well; a name without a type is not enough, and the application's key stands.
    const std::vector<Case> cases = {
        {"", "app", 0},
        {"appId=3*acctguid=acct*btid=7*btname=fromheader*bttype=WEB", "", 7},
        {"appId=4*btid=7*btname=fromheader*bttype=WEB", "fromheader", 0},
        {"appId=3*acctguid=acct*btname=fromheader*bttype=WEB", "fromheader", 0},
        {"appId=4*btid=7*btname=fromheader", "app", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        const auto context = start({"app", "WEB"}, c.header);
        ASSERT_TRUE(context->businessTransaction());
        EXPECT_EQ(c.name, context->businessTransaction()->name());
        EXPECT_EQ(c.id, context->businessTransaction()->btId());
        EXPECT_EQ(BusinessTransactionContext::STARTED, context->state());
    }
}

TEST_F(BusinessTransactionRegistryTest, ContinuingRequestsCarryTheirCallerAndChain) {
    struct Case {
        std::string name;
        std::string header;
        std::uint64_t threadHops;
        std::int64_t callerAppId;
        std::int64_t callerBtId;
        bool sameAccount;
        bool crossApp;
        std::vector<UpstreamCallChainLink> chain;
    };
    // Two exit calls were made on the way: from component 1 to 2 over HTTP, then from 2 over CACHE
    // with no target, as the list of targets ends in an empty entry.
    const std::string twoHops = "*cidfrom=1,2*cidto=2,*etypeorder=HTTP,CACHE";
    // Within this application the chain has the hop 1 to 2 and then a link for component 2 alone,
    // without an exit type; switching thread hops off removes that last link. From another
    // application of this account just the last hop counts, with its exit type CACHE, and the
    // caller's transaction id 7 is kept. From another account the caller's application is known
    // but its transaction stays -1, and the request isn't marked as cross-application.
    const std::vector<Case> cases = {
        {"originating", "", 1, -1, -1, false, false, {}},
        {"this application",
         "appId=3*btid=7" + twoHops,
         1,
         3,
         -1,
         true,
         false,
         {{"1", "2", "HTTP", {}}, {"2", "", "", {}}}},
        {"this application without thread hops",
         "appId=3*btid=7" + twoHops,
         0,
         3,
         -1,
         true,
         false,
         {{"1", "2", "HTTP", {}}}},
        {"another application",
         "appId=4*btid=7*btname=a*bttype=WEB" + twoHops,
         1,
         4,
         7,
         true,
         true,
         {{"2", "", "CACHE", {}}}},
        {"another account",
         "appId=4*acctguid=other*btid=7*btname=a*bttype=WEB" + twoHops,
         1,
         4,
         -1,
         false,
         false,
         {{"1", "2", "HTTP", {}}, {"2", "", "", {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for each case, as the fixture's registry is shared by all of them and keeps the
        // value of the case before.
        setProperty("support-thread-addId-chain", c.threadHops);
        const auto context = start({"app", "WEB"}, c.header);
        EXPECT_EQ(c.callerAppId, context->callerAppId);
        EXPECT_EQ(c.callerBtId, context->callerBtId);
        EXPECT_EQ(c.sameAccount, context->sameAccount);
        EXPECT_EQ(c.crossApp, context->crossApp);
        EXPECT_FALSE(context->federated);
        EXPECT_EQ(c.chain, context->upstreamCallChain());
    }
}

TEST_F(BusinessTransactionRegistryTest, ATransactionTakingItsIdFromAHeaderOfThisApplicationCountsAsRegistered) {
    // The account differs, so the id isn't simply looked up: the header's names give a newly
    // discovered transaction first. As the application id is this one's, the transaction then
    // takes id 9 from the header and moves from the discovered to the registered table without an
    // answer of the controller.
    const auto context = start({"app", "WEB"}, "appId=3*acctguid=other*btid=9*btname=checkout*bttype=WEB");
    const TransactionPtr transaction = context->businessTransaction();
    EXPECT_EQ(9, transaction->btId());
    EXPECT_FALSE(transaction->registrationPending());
    EXPECT_EQ(BusinessTransaction::REGISTERED, transaction->state());
    EXPECT_TRUE(peer_.isRegistered(transaction));
    EXPECT_FALSE(peer_.isDiscovered(transaction));
    EXPECT_TRUE(log().contains("Using id 9 for continuing transaction checkout"));
    EXPECT_EQ(transaction, request("checkout"));
    EXPECT_EQ(transaction, registry().getRegisteredBusinessTransaction(9));
    EXPECT_FALSE(registry().hasUnRegisteredBusinessTransactions());
}

// Requests hold references of their thread's stripe, which the registry's own reference keeps:
// the registry keeps its own for a transaction that took its id from a request, so that later
// requests still find it once that request is gone.
TEST_F(BusinessTransactionRegistryTest, ATransactionThatTookItsIdOutlivesTheRequestThatGaveIt) {
    // A raw pointer, because a shared one would keep the transaction alive by itself and hide a
    // registry that let it go. It is used for comparing alone.
    const BusinessTransaction* taken = nullptr;
    {
        const auto context = start({"app", "WEB"}, "appId=3*acctguid=other*btid=9*btname=checkout*bttype=WEB");
        taken = context->businessTransaction().get();
        registry().stopBusinessTransaction(*context);
    }
    const TransactionPtr later = request("checkout");
    EXPECT_EQ(taken, later.get());
    EXPECT_EQ(9, later->btId());
    EXPECT_EQ(later, registry().getRegisteredBusinessTransaction(9));
}

TEST_F(BusinessTransactionRegistryTest, SummariesCountOneErrorAtMostAndThreadTasksOnlyWithTheirContainer) {
    // Three errors of one kind and two of the other still make one failed request: the summary
    // counts requests that had errors, not the errors.
    registry().reportAppMetrics(10, BusinessTransactionRuntime::SLOW, 3, 2);
    EXPECT_EQ(1, peer_.appMetrics().callsPerMin());
    EXPECT_EQ(1, peer_.appMetrics().errorsPerMin());

    // -1 means the request ran on no separate thread task, and the tier's own container takes it.
    registry().reportTierMetrics(10, BusinessTransactionRuntime::NORMAL, 0, 0, -1);
    EXPECT_EQ(1, peer_.tierMetrics().callsPerMin());

    // Task 12 has no container yet, so this call is lost: it isn't added to the tier's own figures
    // either, which still show one call at the end.
    registry().reportTierMetrics(10, BusinessTransactionRuntime::NORMAL, 1, 0, 12);
    EXPECT_EQ(nullptr, peer_.asyncTierMetrics(12)) << "a thread task without container reports nowhere";
    registry().createAsyncTierMetrics(12);
    metrics::TierMetrics* task = peer_.asyncTierMetrics(12);
    ASSERT_NE(nullptr, task);
    // Asking again keeps the container that is there; a new one would lose the figures counted so
    // far.
    registry().createAsyncTierMetrics(12);
    EXPECT_EQ(task, peer_.asyncTierMetrics(12));
    registry().reportTierMetrics(10, BusinessTransactionRuntime::NORMAL, 1, 0, 12);
    EXPECT_EQ(1, task->callsPerMin());
    EXPECT_EQ(1, task->errorsPerMin());
    EXPECT_EQ(1, peer_.tierMetrics().callsPerMin());
}

TEST_F(BusinessTransactionRegistryTest, TheRollupListsSummariesAndTheContainersOfRegisteredAndRemoteTransactions) {
    const auto [registered, remote, discovered, known] = oneOfEachCollection();
    // All four get figures, so a transaction missing from the list is missing because of its
    // collection and not because it had nothing to report.
    for (const TransactionPtr& transaction : {registered, remote, discovered, known}) {
        transaction->reportMetrics(BTMetricKey(), 10, 0);
    }
    // Of these three, 12 alone is expected in the list: it is the one that a call is reported to.
    // Nothing is reported to 13, and -1 stands for no task at all. The tier's own container is
    // absent as well, since its single report went to task 12.
    registry().createAsyncTierMetrics(-1);
    registry().createAsyncTierMetrics(12);
    registry().createAsyncTierMetrics(13);
    registry().reportAppMetrics(10, BusinessTransactionRuntime::NORMAL, 0, 0);
    registry().reportTierMetrics(10, BusinessTransactionRuntime::NORMAL, 0, 0, 12);

    std::list<metrics::MetricContainer*> listed;
    registry().collectMetricContainers(listed);
    const std::set<metrics::MetricContainer*> expected = {&peer_.appMetrics(), peer_.asyncTierMetrics(12),
                                                          &registered->getOrCreateBTMetrics(BTMetricKey()),
                                                          &remote->getOrCreateBTMetrics(BTMetricKey())};
    EXPECT_EQ(expected, std::set<metrics::MetricContainer*>(listed.begin(), listed.end()));
    // The set would hide a container listed twice, so the sizes are compared too. The state's own
    // collection below has to contain each of them exactly once.
    EXPECT_EQ(expected.size(), listed.size());

    std::list<metrics::MetricContainer*> fromState;
    state_->collectMetricContainers(fromState);
    for (metrics::MetricContainer* container : expected) {
        EXPECT_EQ(1, std::count(fromState.begin(), fromState.end(), container));
    }
}

TEST_F(BusinessTransactionRegistryTest, TheMinuteUpdatesThresholdsOfEveryTransactionButKnownOnes) {
    const auto [registered, remote, discovered, known] = oneOfEachCollection();
    // The known transaction gets the same two times as the others, and its threshold still stays
    // at 0: it isn't in use yet, so the minute passes it by.
    for (const TransactionPtr& transaction : {registered, remote, discovered, known}) {
        transaction->reportAverageAggregatorMetrics(100);
        transaction->reportAverageAggregatorMetrics(300);
    }
    registry().aggregateRuntimeStatistics();
    for (const TransactionPtr& transaction : {registered, remote, discovered}) {
        EXPECT_EQ(400, transaction->slowThreshold()) << transaction->name();
    }
    EXPECT_EQ(0, known->slowThreshold());

    // The known transaction keeps its count of 1 through the reset, while the registered and the
    // discovered ones start again from 0.
    for (const TransactionPtr& transaction : {registered, discovered, known}) {
        transaction->incrementOccurrenceCount();
    }
    registry().resetBusinessTransactionOccurrenceCounts();
    EXPECT_EQ(0u, registered->occurrenceCount());
    EXPECT_EQ(0u, discovered->occurrenceCount());
    EXPECT_EQ(1u, known->occurrenceCount());
}

TEST_F(BusinessTransactionRegistryTest, OnlyDiscoveredTransactionsOfAnEnabledAgentAwaitRegistration) {
    EXPECT_FALSE(registry().hasUnRegisteredBusinessTransactions());
    // A fresh state asks for registration whatever the registry holds. The flag has to be set
    // before the answer can depend on discovered transactions.
    EXPECT_TRUE(state_->isObjectRegistrationRequestNeeded()) << "a state's first registration is always asked for";
    state_->objectsRegisteredOnce = true;
    // A registered transaction gives no reason to ask; the discovered one added next does.
    // Disabling the agent silences even that.
    peer_.addRegistered("checkout", "WEB", 7);
    EXPECT_FALSE(state_->isObjectRegistrationRequestNeeded());
    request("search");
    EXPECT_TRUE(registry().hasUnRegisteredBusinessTransactions());
    EXPECT_TRUE(state_->isObjectRegistrationRequestNeeded());
    state_->enabled = false;
    EXPECT_FALSE(registry().hasUnRegisteredBusinessTransactions());
}

TEST_F(BusinessTransactionRegistryTest, ContextsStillRunningFiveMinutesAfterTheirStartAreDropped) {
    const auto old = start({"checkout", "WEB"});
    // The two contexts start 100000 ms apart. After 200000 more the first is exactly 300000 old
    // and stays; one millisecond later it goes, while the second is at 200001. The last 100000
    // bring the second to 300001.
    state_->time().clock().advance(std::chrono::milliseconds(100000));
    const auto young = start({"checkout", "WEB"});
    // Moves the reported start an hour into the past. Were age taken from it, the very next pass
    // would drop this context.
    young->setBtStartTime(state_->time().clock().wallMillis() - 3600000);
    registry().btPurgeChecker().timerFired();
    EXPECT_TRUE(state_->delegate().droppedContexts.empty());

    state_->time().clock().advance(std::chrono::milliseconds(200000));
    registry().btPurgeChecker().timerFired();
    EXPECT_TRUE(state_->delegate().droppedContexts.empty()) << "exactly five minutes old";

    state_->time().clock().advance(std::chrono::milliseconds(1));
    registry().btPurgeChecker().timerFired();
    EXPECT_EQ(std::vector<void*>{old.get()}, state_->delegate().droppedContexts)
        << "the start the application set an hour back does not count";

    state_->time().clock().advance(std::chrono::milliseconds(100000));
    registry().btPurgeChecker().timerFired();
    EXPECT_EQ((std::vector<void*>{old.get(), young.get()}), state_->delegate().droppedContexts);
}

TEST_F(BusinessTransactionRegistryTest, StoppingAContextWithoutTransactionOnlyWarns) {
    // Made by the factory directly and not by a start, so no transaction was ever attached.
    // Stopping it must leave its state at CREATED and report nothing.
    const auto context =
        state_->businessTransactionFactory->createBusinessTransactionContext(header(""), state_, "Unknown");
    registry().stopBusinessTransaction(*context);
    EXPECT_EQ(BusinessTransactionContext::CREATED, context->state());
    EXPECT_EQ(1u, log().count("was created without a corresponding Business transaction"));
}

TEST_F(BusinessTransactionRegistryTest, StartAndStopReportTheRequest) {
    const auto context = start({"checkout", "WEB"});
    state_->time().clock().advance(std::chrono::milliseconds(20));
    registry().stopBusinessTransaction(*context);
    EXPECT_EQ(BusinessTransactionContext::STOPPED, context->state());
    EXPECT_EQ(1, peer_.appMetrics().callsPerMin());
    EXPECT_EQ(1, peer_.tierMetrics().callsPerMin());
    EXPECT_EQ(1, context->businessTransaction()->getOrCreateBTMetrics(BTMetricKey()).callsPerMin());
}

// Requests for new keys race on many threads: each key gets one transaction and the limit
// holds.
TEST_F(BusinessTransactionRegistryTest, ConcurrentRequestsCreateEachTransactionOnceWithinTheLimit) {
    setProperty("max-business-transactions", 20);
    // Eight threads ask for the same 40 names, twice the limit, each beginning five names further
    // on than the thread before. Different names thus compete for the last places at the same
    // time.
    constexpr int kThreads = 8;
    constexpr int kKeys = 40;
    std::vector<std::vector<TransactionPtr>> seen(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread waits until all have arrived, so that the requests overlap and the first
            // thread doesn't finish before the last one starts.
            ++ready;
            while (ready.load() < kThreads) {
            }
            for (int k = 0; k < kKeys; ++k) {
                seen[t].push_back(request("key" + std::to_string((k + t * 5) % kKeys)));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(21u, peer_.discoveredCount()) << "20 keys and the default transaction";
    for (int k = 0; k < kKeys; ++k) {
        const std::string name = "key" + std::to_string(k);
        std::set<BusinessTransaction*> distinct;
        for (int t = 0; t < kThreads; ++t) {
            // Undoes the rotation: thread 7 asked for (k + 35) % 40 at position k, so key3 is at
            // (3 - 35 + 40) % 40 = 8, and (8 + 35) % 40 is 3 again. Adding kKeys keeps the index
            // from going negative.
            distinct.insert(seen[t][(k - t * 5 % kKeys + kKeys) % kKeys].get());
        }
        // Holds for refused names as well: nothing is removed during the test, so a name refused
        // once stays refused and all threads got the default transaction for it.
        EXPECT_EQ(1u, distinct.size()) << name;
    }
}

// ---- Registration with the controller and its configuration ----

using DTOList = BusinessTransactionRegistry::DTOList;

// The entries of an initializer list are const and can't be moved out, so each record is copied
// into the message list and the originals go with the call.
DTOList records(std::initializer_list<std::unique_ptr<BusinessTransaction::DTO>> list) {
    DTOList out;
    for (const auto& record : list) {
        *out.Add() = *record;
    }
    return out;
}

// A record as the controller's list carries it, with the tier it belongs to. The registry keeps
// those of its own tier, so tests choose the tier to have a record taken or passed over.
std::unique_ptr<BusinessTransaction::DTO> knownRecord(const std::string& name, std::int64_t id, std::int64_t tier) {
    auto record = test::registeredRecord(name, "WEB", id);
    record->set_componentid(tier);
    return record;
}

// Pairs of transaction id and configuration in the order given. The order matters to tests in
// which the same id comes twice across messages.
velanor::pb::Agent::BTConfigurations configurations(
    const std::vector<std::pair<std::int64_t, com::orrisant::ee::dto::pb::BTConfiguration>>& entries) {
    velanor::pb::Agent::BTConfigurations out;
    out.set_timestamp(1);
    for (const auto& entry : entries) {
        auto* added = out.add_configurations();
        added->set_btid(entry.first);
        *added->mutable_configuration() = entry.second;
    }
    return out;
}

// The data gatherer id serves as a mark: reading it back from a transaction tells which
// configuration reached it.
com::orrisant::ee::dto::pb::BTConfiguration withDataGatherer(std::int64_t id) {
    com::orrisant::ee::dto::pb::BTConfiguration configuration;
    configuration.add_datagathererids(id);
    return configuration;
}

TEST_F(BusinessTransactionRegistryTest, RegistrationOffersPendingDiscoveredTransactionsWithTheTierUntilAnswered) {
    request("checkout");
    // The header names this application but has no id, so the request's transaction is continued
    // from a caller that registers it itself. It is discovered here like checkout, yet must be
    // left out of the offer.
    start({"app", "WEB"}, "appId=3*btname=continued*bttype=WEB");
    DTOList offered;
    registry().registerTransactions(offered);
    ASSERT_EQ(1, offered.size()) << "a transaction its calling tier registers is not offered";
    EXPECT_EQ("checkout", offered[0].internalname());
    EXPECT_EQ("WEB", offered[0].entrypointtype());
    EXPECT_FALSE(offered[0].background());
    EXPECT_EQ(test::TestAppAgentState::kTierId, offered[0].componentid());

    // Offering changes nothing: until an answer comes, the next request to the controller carries
    // the same transaction again, so a lost answer costs no registration.
    DTOList again;
    registry().registerTransactions(again);
    EXPECT_EQ(1, again.size()) << "offered until an answer moves it";
    state_->enabled = false;
    DTOList disabled;
    registry().registerTransactions(disabled);
    EXPECT_EQ(0, disabled.size());
}

// The discovered transactions keep their hashes with them; they are offered in the order a table
// of their keys, filled alike, would list them, across its growth.
TEST_F(BusinessTransactionRegistryTest, DiscoveredTransactionsAreOfferedInTheOrderOfATableOfTheirKeys) {
    std::unordered_map<BtNameAndType, int, BtNameAndTypeHasher> keys;
    // Forty keys stay below the default limit of 50, so each is discovered, and they are enough to
    // make the table grow. The reference table uses the same hasher and the same order of
    // insertion, as the iteration order depends on both.
    for (int i = 0; i < 40; ++i) {
        const BtNameAndType key{"discovered" + std::to_string(i), i % 2 == 0 ? "WEB" : "POJO"};
        ASSERT_EQ(request(key.name, key.entryPointType), registry().getOrCreateBusinessTransaction(key, true));
        keys.emplace(key, i);
    }
    std::vector<std::string> expected;
    for (const auto& entry : keys) {
        expected.push_back(entry.first.name);
    }
    DTOList offered;
    registry().registerTransactions(offered);
    std::vector<std::string> names;
    for (const auto& record : offered) {
        names.push_back(record.internalname());
    }
    EXPECT_EQ(expected, names);
}

TEST_F(BusinessTransactionRegistryTest, TheAnswerRegistersRefusesForGoodAndReplacesTheKeysRefusedAtTheLimit) {
    const TransactionPtr checkout = request("checkout");
    request("bogus");
    request("crowded");
    auto nameless = test::registeredRecord("", "WEB", 8);
    // The field is unset and not just empty, which gives the answer one record without a name. It
    // must be passed over without disturbing the others.
    nameless->clear_internalname();
    // One answer with all three outcomes: checkout is registered, gone was never discovered and is
    // ignored, bogus is invalid, and crowded met the controller's limit.
    registry().onTransactionsRegistered(records({test::registeredRecord("checkout", "WEB", 7),
                                                 test::registeredRecord("gone", "WEB", 9), std::move(nameless)}),
                                        records({test::transactionRecord("bogus", "WEB")}),
                                        records({test::transactionRecord("crowded", "WEB")}));

    EXPECT_EQ(7, checkout->btId());
    EXPECT_EQ(BusinessTransaction::REGISTERED, checkout->state());
    EXPECT_TRUE(peer_.isRegistered(checkout));
    EXPECT_EQ(checkout, request("checkout"));
    EXPECT_TRUE(log().contains("Registered Business Transaction successfully, name [checkout] id [7]"));
    EXPECT_EQ(nullptr, registry().getBusinessTransaction({"gone", "WEB"})) << "only discovered ones register";
    EXPECT_EQ(kDefaultName, request("bogus")->name());
    EXPECT_EQ(kDefaultName, request("crowded")->name());
    EXPECT_TRUE(log().contains("BT marked as invalid by controller. "));
    EXPECT_TRUE(log().contains("BT marked as overflow by controller. "));
    // Checkout has moved to the registered table, and bogus and crowded have left the discovered
    // one. What remains is the default transaction that the two requests above needed.
    EXPECT_EQ(1u, peer_.discoveredCount()) << "the default transaction";

    // An answer replaces the keys refused at the limit by its own list, here an empty one, but
    // only adds to the invalid ones. So crowded is discovered again while bogus stays refused.
    registry().onTransactionsRegistered({}, {}, {});
    EXPECT_EQ("crowded", request("crowded")->name()) << "the next answer's empty list accepts it again";
    EXPECT_EQ(kDefaultName, request("bogus")->name()) << "invalid for good";
}

TEST_F(BusinessTransactionRegistryTest, KnownTransactionsOfThisTierReplaceTheirDiscoveredAndRemoteNamesakes) {
    const TransactionPtr discovered = request("cart");
    const TransactionPtr remote = registry().getRegisteredBusinessTransaction(12);
    // Of the four records two are kept: cart takes the place of the discovered one, and search
    // that of the remote one with id 12. The third belongs to tier 6 and the agent is in tier 5;
    // the fourth has id 0, which is no valid id.
    listKnown(records({knownRecord("cart", 11, test::TestAppAgentState::kTierId),
                       knownRecord("search", 12, test::TestAppAgentState::kTierId), knownRecord("elsewhere", 13, 6),
                       knownRecord("idless", 0, test::TestAppAgentState::kTierId)}));
    EXPECT_TRUE(log().contains("BT component id 6 is different from tierId 5"));
    EXPECT_TRUE(log().contains("ID 0 from controller is invalid for BT [idless]"));
    EXPECT_TRUE(log().contains("New BT with known id=11, "));
    EXPECT_EQ(2u, peer_.knownCount());
    EXPECT_EQ(0u, peer_.remoteCount());
    EXPECT_FALSE(peer_.isDiscovered(discovered));

    const TransactionPtr cart = request("cart");
    EXPECT_NE(discovered, cart);
    EXPECT_EQ(11, cart->btId());
    EXPECT_TRUE(peer_.isRegistered(cart));
    const TransactionPtr search = registry().getRegisteredBusinessTransaction(12);
    EXPECT_NE(remote, search);
    EXPECT_EQ("search", search->name());

    // Cart and search went into the registered table when they were asked for above, so the known
    // table holds just what this list brings.
    listKnown(records({knownRecord("other", 14, test::TestAppAgentState::kTierId)}));
    EXPECT_EQ(1u, peer_.knownCount()) << "each list replaces the known transactions";
}

// Whatever makes an id one of this tier's transactions (the registration answer, the
// controller's list, a header the transaction takes it from), the remote transaction known by
// that id leaves, and gives its metric paths up at once: the tier's transaction registers them
// and its figures go out, where a second container of the same paths would be refused.
TEST_F(BusinessTransactionRegistryTest, ATransactionOfThisTierTakesTheIdAndPathsOfTheRemoteOneUnderIt) {
    struct Case {
        std::string name;
        // Makes a transaction of this tier own the id in one particular way and returns it. The
        // checks after it are the same for each way.
        std::function<TransactionPtr(const std::string& name, std::int64_t id)> takeId;
    };
    const std::vector<Case> cases = {
        {"registration answer",
         [&](const std::string& name, std::int64_t id) {
             request(name);
             registry().onTransactionsRegistered(records({test::registeredRecord(name, "WEB", id)}), {}, {});
             return request(name);
         }},
        {"known list",
         [&](const std::string& name, std::int64_t id) {
             listKnown(records({knownRecord(name, id, test::TestAppAgentState::kTierId)}));
             return request(name);
         }},
        {"id from a header",
         [&](const std::string& name, std::int64_t id) {
             const std::string text =
                 "appId=3*acctguid=other*btid=" + std::to_string(id) + "*btname=" + name + "*bttype=WEB";
             return start({"app", "WEB"}, text)->businessTransaction();
         }},
    };
    test::MetricUploads uploads(*state_->metricRegistry);
    std::int64_t id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case takes the next id, 21, 22 and 23, with a name of its own, so no case finds a
        // transaction or a metric path left by the one before.
        const std::string name = "checkout" + std::to_string(++id);
        const TransactionPtr remote = registry().getRegisteredBusinessTransaction(id);
        // Gives the remote transaction a container with registered paths. Without it there would
        // be nothing for the new owner of the id to collide with.
        remote->reportMetrics(BTMetricKey(), 10, 0);

        const TransactionPtr own = c.takeId(name, id);
        ASSERT_NE(remote, own);
        EXPECT_EQ(id, own->btId());
        EXPECT_EQ(own, registry().getRegisteredBusinessTransaction(id));
        EXPECT_EQ(0u, peer_.remoteCount());
        own->reportMetrics(BTMetricKey(), 20, 0);
        // Accepts the paths under this transaction's id, after which its figures can go out. The
        // total expected next is 1: the call of the new transaction, without the one the remote
        // transaction counted.
        uploads.acceptAll("BTM|BTs|BT:" + std::to_string(id) + "|Component:5|");
        EXPECT_EQ(test::uploadedTotal(1), uploads.rollup(own->getOrCreateBTMetrics(BTMetricKey()))["Calls per Minute"]);
        std::list<metrics::MetricContainer*> listed;
        registry().collectMetricContainers(listed);
        EXPECT_EQ(0, std::count(listed.begin(), listed.end(), &remote->getOrCreateBTMetrics(BTMetricKey())));

        // A key the remote transaction hasn't used so far. A request that still holds the replaced
        // transaction could report under it at any time, and a path registered then would clash
        // with the new owner's.
        BTMetricKey onAnotherThread;
        onAnotherThread.threadAddId = 4;
        remote->reportMetrics(onAnotherThread, 10, 0);
        const std::vector<std::string> pending = uploads.pendingPaths();
        EXPECT_EQ(0, std::count_if(pending.begin(), pending.end(),
                                   [](const std::string& path) { return path.find("|Th:4|") != std::string::npos; }))
            << "a way the replaced transaction meets later registers nothing either";
    }
    EXPECT_FALSE(log().contains("Attempting to re-register metric"));
}

// The list is the controller's: what one answer makes the agent hold stops at the limit.
TEST_F(BusinessTransactionRegistryTest, AKnownListBeyondTheLimitKeepsItsFirstEntriesAndWarnsOnceWithTheCount) {
    setProperty("max-business-transactions", 3);
    DTOList listed;
    // The list is far longer than the limit of 3, so the checks show that the first entries are
    // kept, in the controller's order, and that the 997 others cost one warning and not one each.
    for (std::int64_t id = 1; id <= 1000; ++id) {
        *listed.Add() = *knownRecord("known" + std::to_string(id), id, test::TestAppAgentState::kTierId);
    }
    listKnown(listed);

    EXPECT_EQ(3u, peer_.knownCount());
    EXPECT_TRUE(peer_.isKnown(1) && peer_.isKnown(3));
    EXPECT_FALSE(peer_.isKnown(4));
    const std::vector<std::string> warnings = linesAt(LogLevel::WARN);
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ("Controller listed 1000 business transactions, more than the limit of 3: only the first 3 are kept",
              warnings.front());

    listKnown(records({knownRecord("other", 14, test::TestAppAgentState::kTierId)}));
    EXPECT_EQ(1u, linesAt(LogLevel::WARN).size()) << "a list within the limit is taken whole";
}

// The list is made ready before the agent lock and filed under it: the limit that counts is the
// one at the filing, whether it fell or rose meanwhile.
TEST_F(BusinessTransactionRegistryTest, AListMadeReadyIsFiledUpToTheLimitOfTheApply) {
    struct Case {
        std::uint64_t limitAtPrepare;
        std::uint64_t limitAtApply;
    };
    DTOList listed;
    for (std::int64_t id = 1; id <= 5; ++id) {
        *listed.Add() = *knownRecord("listed" + std::to_string(id), id, test::TestAppAgentState::kTierId);
    }
    // First the limit falls from 5 to 2 between the two steps, and the surplus that was made ready
    // must not be filed. Then it rises from 2 to 5, and all five entries must be filed although
    // fewer were allowed when the list was made ready.
    for (const Case& c : {Case{5, 2}, Case{2, 5}}) {
        SCOPED_TRACE(testing::Message() << c.limitAtPrepare << " then " << c.limitAtApply);
        setProperty("max-business-transactions", c.limitAtPrepare);
        BusinessTransactionRegistry::ListUpdate update = registry().prepareListUpdate(listed);
        setProperty("max-business-transactions", c.limitAtApply);
        registry().onTransactionConfig(listed, update);
        const auto last = static_cast<std::int64_t>(c.limitAtApply);
        EXPECT_EQ(c.limitAtApply, peer_.knownCount());
        EXPECT_TRUE(peer_.isKnown(1) && peer_.isKnown(last));
        EXPECT_FALSE(peer_.isKnown(last + 1));
    }
}

// Application threads wait while an answer is applied: what it replaces or removes is freed only
// when its update goes, after the locks.
TEST_F(BusinessTransactionRegistryTest, WhatAnAnswerReplacesOrRemovesGoesWithItsUpdate) {
    // Weak references, since the test must not keep alive what it watches. Each of the four leaves
    // by another way: cart is replaced by a known namesake, the remote one by id 12, checkout is
    // deleted by id, and old disappears with the previous list.
    const std::weak_ptr<BusinessTransaction> discovered = request("cart");
    const std::weak_ptr<BusinessTransaction> remote = registry().getRegisteredBusinessTransaction(12);
    const std::weak_ptr<BusinessTransaction> deleted = peer_.addRegistered("checkout", "WEB", 7);
    const std::weak_ptr<BusinessTransaction> replaced = peer_.addKnown("old", "WEB", 20);
    // Pointers to the four weak references, so that the same loop can check them inside and after
    // the update's block.
    const std::vector<const std::weak_ptr<BusinessTransaction>*> gone = {&discovered, &remote, &deleted, &replaced};
    google::protobuf::RepeatedField<std::int64_t> ids;
    ids.Add(7);
    {
        const DTOList listed = records({knownRecord("cart", 11, test::TestAppAgentState::kTierId),
                                        knownRecord("search", 12, test::TestAppAgentState::kTierId)});
        // Both calls hand what they take out to the same update. As long as it lives, nothing has
        // expired, though the tables no longer hold the four; at the end of the block it is
        // destroyed and they go with it.
        BusinessTransactionRegistry::ListUpdate update = registry().prepareListUpdate(listed);
        registry().onTransactionConfig(listed, update);
        registry().deleteBusinessTransactions(ids, update);
        EXPECT_EQ(2u, peer_.knownCount());
        EXPECT_EQ(0u, peer_.remoteCount());
        for (const auto* transaction : gone) {
            EXPECT_FALSE(transaction->expired());
        }
    }
    for (const auto* transaction : gone) {
        EXPECT_TRUE(transaction->expired());
    }
}

TEST_F(BusinessTransactionRegistryTest, DeletionRemovesRegisteredAndKnownIdsAndAcceptsKeysRefusedAtTheLimit) {
    const TransactionPtr checkout = peer_.addRegistered("checkout", "WEB", 7);
    peer_.addKnown("cart", "WEB", 9);
    peer_.refuseAtControllerLimit({"crowded", "WEB"});
    // One id is registered and the other is known. Both disappear, but the removal is logged for
    // the registered one alone.
    google::protobuf::RepeatedField<std::int64_t> ids;
    ids.Add(7);
    ids.Add(9);
    BusinessTransactionRegistry::ListUpdate update;
    registry().deleteBusinessTransactions(ids, update);
    EXPECT_FALSE(peer_.isRegistered(checkout));
    EXPECT_FALSE(peer_.isKnown(9));
    EXPECT_TRUE(log().contains("Removing excluded business transaction [7]"));
    EXPECT_FALSE(log().contains("Removing excluded business transaction [9]"));
    // The deletion makes room at the controller, so keys it refused at its limit get another
    // chance without waiting for the next registration answer.
    EXPECT_EQ("crowded", request("crowded")->name());
    EXPECT_NE(checkout, request("checkout")) << "asked for again, it is discovered anew";
}

// A thread finds again what it found last without searching the tables: every change of the
// tables between two look-ups must show in the second.
TEST_F(BusinessTransactionRegistryTest, ALookUpAfterAChangeOfTheTablesFindsWhatTheTablesHoldNow) {
    const TransactionPtr checkout = peer_.addRegistered("checkout", "WEB", 7);
    // Leaves the transaction as this thread's last find for the key. The deletion has to make that
    // entry useless, or the next request would go on with a transaction that the tables no longer
    // hold.
    EXPECT_EQ(checkout, request("checkout"));
    google::protobuf::RepeatedField<std::int64_t> ids;
    ids.Add(7);
    BusinessTransactionRegistry::ListUpdate deleted;
    registry().deleteBusinessTransactions(ids, deleted);
    EXPECT_NE(checkout, request("checkout")) << "deleted";

    const TransactionPtr cart = request("cart");
    EXPECT_EQ(cart, request("cart"));
    registry().onTransactionsRegistered(records({test::registeredRecord("cart", "WEB", 11)}), {}, {});
    // The pointer is the same before and after registration, so comparing it proves nothing here.
    // The log line tells the difference: a stale entry would still report the transaction as newly
    // discovered.
    log().clear();
    EXPECT_EQ(cart, request("cart"));
    EXPECT_TRUE(log().contains("Found registered transaction: name [cart] id [11]")) << "found as registered now";
    EXPECT_FALSE(log().contains("Found new BT"));

    const TransactionPtr search = request("search");
    BusinessTransactionRegistry::ListUpdate listed;
    registry().onTransactionConfig(records({knownRecord("search", 12, test::TestAppAgentState::kTierId)}), listed);
    EXPECT_EQ(12, request("search")->btId()) << "the known transaction replaced the discovered one";
    // Repeats the request after the known transaction was taken into use, so the answer now comes
    // from the changed tables too and must still not be the discovered one.
    EXPECT_NE(search, request("search"));
}

TEST(RecentTransactionsTest, AnEntryServesOnlyItsKeyInItsRegistryAtItsCountOfChanges) {
    RecentTransactions recent;
    // An empty pointer is enough: an entry keeps the address of the table's pointer, and the test
    // compares that address without following it.
    const TransactionPtr transaction;
    const auto find = [&recent](std::uint64_t registry, std::uint64_t changes, const BtNameAndType& key) {
        return recent.find(RecentTransaction::pickOf(key), registry, changes,
                           [&key](const RecentTransaction& kept) { return kept.isOf(key); });
    };
    const BtNameAndType key{"checkout", "WEB"};
    // Kept for registry 1 at change count 5. A look-up has to match both numbers and the key; each
    // of the failing look-ups below changes one of these and leaves the rest alone, apart from the
    // last, whose key is empty.
    recent.keep(RecentTransaction::pickOf(key), 1, 5, {key, &transaction, true});

    const RecentTransaction* found = find(1, 5, key);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(&transaction, found->held);
    EXPECT_TRUE(found->registered);
    EXPECT_EQ(nullptr, find(2, 5, key)) << "another registry";
    EXPECT_EQ(nullptr, find(1, 6, key)) << "the tables changed";
    EXPECT_EQ(nullptr, find(1, 5, {"checkout", "POJO"}));
    EXPECT_EQ(nullptr, find(1, 5, {"checkouT", "WEB"}));
    EXPECT_EQ(nullptr, find(1, 5, {"", ""}));

    // The same key picks the same place, so this replaces the entry made at count 5. The
    // registered flag must come from the new entry.
    recent.keep(RecentTransaction::pickOf(key), 1, 6, {key, &transaction, false});
    ASSERT_NE(nullptr, find(1, 6, key));
    EXPECT_FALSE(find(1, 6, key)->registered);
}

// The start and the stop look at each level once for several of their lines: each line is still
// written where its level is, in order, and none where it is not.
TEST_F(BusinessTransactionRegistryTest, AStartAndAStopWriteTheirLinesOnlyAtTheirLevels) {
    const auto messages = [](const test::CapturingLogger& logger) {
        std::string all;
        for (const std::string& message : logger.messages()) {
            all += message + "\n";
        }
        return all;
    };
    const std::shared_ptr<BusinessTransactionContext> traced = start({"checkout", "WEB"});
    registry().stopBusinessTransaction(*traced);
    const std::string written = messages(log());
    std::size_t from = 0;
    // The lines are searched from the end of the previous match, so each must come after the one
    // before it. A line that is written but too early fails the test as well.
    for (const std::string& line :
         {"found a originating correlation header for transaction " + test::addressOf(traced.get()),
          "Created context " + test::addressOf(traced.get()), std::string("Getting BT Name=checkout, Type=WEB"),
          "starting transaction  id: " + test::addressOf(traced.get()),
          std::string("Using maximum call graph size (5000)"), std::string("Stopping BT with correlationHeader "),
          "Stopping transaction  id: " + test::addressOf(traced.get())}) {
        const std::size_t at = written.find(line, from);
        ASSERT_NE(std::string::npos, at) << line << " after " << from << " in\n" << written;
        from = at + line.size();
    }

    // A second state that logs from INFO upwards. The same start and stop, here without a header,
    // must leave none of the lines found above.
    const auto quiet = std::make_shared<test::TestAppAgentState>(LogLevel::INFO);
    const std::shared_ptr<BusinessTransactionContext> untraced =
        quiet->businessTransactionRegistry->startBusinessTransaction({"checkout", "WEB"}, nullptr, quiet, "Unknown");
    quiet->businessTransactionRegistry->stopBusinessTransaction(*untraced);
    for (const char* line : {"Created context", "Getting BT", "found a originating", "starting transaction",
                             "Using maximum call graph size", "Stopping BT", "Stopping transaction"}) {
        EXPECT_EQ(0u, quiet->capturedLog().count(line)) << line;
    }
}

// Keys compare word by word with an overlapping last word: a difference in any byte, at every
// size around a word's, tells the keys apart.
TEST(RecentTransactionsTest, AnEntryTellsKeysApartByAnyByteOfEitherText) {
    // Sizes 0, 1, 7, 8, 9, 16 and 17 lie around the borders of an eight-byte word, where a
    // comparison with an overlapping last word could miss a byte or read past the end.
    const std::string texts[] = {"", "a", "abcdefg", "abcdefgh", "abcdefghi", "abcdefghijklmnop", "abcdefghijklmnopq"};
    for (const std::string& text : texts) {
        const RecentTransaction kept{{text, text}, nullptr, false};
        EXPECT_TRUE(kept.isOf({text, text})) << text;
        EXPECT_FALSE(kept.isOf({text + "x", text})) << text;
        EXPECT_FALSE(kept.isOf({text, text + "x"})) << text;
        for (std::size_t i = 0; i < text.size(); ++i) {
            std::string changed = text;
            // Z is in none of the texts, so the replacement is a real difference at each position.
            // The size stays the same, which leaves the bytes alone to tell the keys apart.
            changed[i] = 'Z';
            EXPECT_FALSE(kept.isOf({changed, text})) << text << " name at " << i;
            EXPECT_FALSE(kept.isOf({text, changed})) << text << " type at " << i;
        }
    }
}

TEST_F(BusinessTransactionRegistryTest, ConfigurationsApplyAtOnceAndAtRegistrationKeepingTheFirstOfAnId) {
    const TransactionPtr checkout = peer_.addRegistered("checkout", "WEB", 7);
    const TransactionPtr cart = request("cart");
    // Development mode applies to a transaction whose configuration lists this node, so the node
    // gets the id that devMode names.
    state_->agentIdentity->nodeId = 70;
    com::orrisant::ee::dto::pb::BTConfiguration devMode = withDataGatherer(1);
    devMode.add_originatingnodesidsindevmode(70);
    registry().setBTConfigurations(configurations({{7, devMode}, {8, withDataGatherer(4)}}));
    // The second message reverses the order and changes both. For 7, which is registered, the
    // later configuration takes effect and ends development mode. For 8, not registered yet, the
    // first one stays stored: cart gets gatherer 4 and not 5 when it takes that id.
    registry().setBTConfigurations(configurations({{8, withDataGatherer(5)}, {7, withDataGatherer(2)}}));

    EXPECT_EQ(std::vector<std::int64_t>{2}, checkout->dataGathererIds()) << "every configuration applies at once";
    EXPECT_FALSE(checkout->isDevModeEnabled());
    EXPECT_EQ(2u, log().count("Skipping snapshot policy configuration for unknown Business transaction 8"));
    registry().onTransactionsRegistered(records({test::registeredRecord("cart", "WEB", 8)}), {}, {});
    EXPECT_EQ(std::vector<std::int64_t>{4}, cart->dataGathererIds()) << "the first one stored serves registration";

    registry().setBTConfigurations(configurations({{7, devMode}}));
    EXPECT_TRUE(checkout->isDevModeEnabled());
}

TEST_F(BusinessTransactionRegistryTest, DiagnosticSessionsStartOnRegisteredAndKnownTransactionsOnly) {
    const TransactionPtr checkout = peer_.addRegistered("checkout", "WEB", 7);
    const TransactionPtr cart = peer_.addKnown("cart", "WEB", 9);
    const TransactionPtr discovered = request("search");
    BusinessTransactionRegistry::DiagnosticSessions sessions;
    // Four sessions, two of which find a transaction: 7 is registered and 9 is known. Id 0 must
    // not reach the discovered search, which has no id yet, and 12 belongs to nobody. The summary
    // line therefore says 2 of 4.
    for (const auto& [id, guid] :
         std::vector<std::pair<std::int64_t, std::string>>{{7, "s-7"}, {9, "s-9"}, {0, "s-0"}, {12, "s-12"}}) {
        auto* session = sessions.Add();
        session->set_btid(id);
        session->set_sessionguid(guid);
        session->set_count(2);
    }
    registry().setDiagnosticSnapshotsRequired(sessions);
    EXPECT_EQ("s-7", checkout->snapshotInfo().sessionGuid());
    EXPECT_EQ(SnapshotInfo::ON_DEMAND, checkout->snapshotInfo().sessionType());
    EXPECT_EQ("s-9", cart->snapshotInfo().sessionGuid());
    EXPECT_EQ(SnapshotInfo::NONE, discovered->snapshotInfo().sessionType()) << "a transaction without id has none";
    EXPECT_TRUE(log().contains("Diagnostic session configured for Business transaction checkout"));
    EXPECT_TRUE(log().contains("Diagnostic session configured for Business transaction cart"));
    EXPECT_EQ(1u, log().count(
                      "Diagnostic sessions configured for 2 Business transactions, 4diagnostic sessions received from "
                      "controller"));

    registry().setDiagnosticSnapshotsRequired(BusinessTransactionRegistry::DiagnosticSessions());
    EXPECT_EQ(1u, log().count("Diagnostic sessions configured for")) << "an empty list says nothing";
    EXPECT_EQ("s-7", checkout->snapshotInfo().sessionGuid()) << "and ends no session";
}

TEST_F(BusinessTransactionRegistryTest, SwitchingOccurrenceSnapshotsOffRestartsEveryOccurrenceCount) {
    const TransactionPtr checkout = peer_.addRegistered("checkout", "WEB", 7);
    const TransactionPtr cart = request("cart");
    com::orrisant::ee::dto::pb::BTConfiguration on;
    on.mutable_policy()->set_occurancesnapshotcollectionenabled(true);
    // Occurrence snapshots are on for 7 alone, but the counts restart for all transactions once
    // they go off. That is why cart, without a configuration of its own, is checked along with it.
    registry().setBTConfigurations(configurations({{7, on}}));
    checkout->incrementOccurrenceCount();
    cart->incrementOccurrenceCount();
    registry().setBTConfigurations(configurations({{7, on}}));
    EXPECT_EQ(1u, cart->occurrenceCount()) << "still on";

    registry().setBTConfigurations(configurations({{7, com::orrisant::ee::dto::pb::BTConfiguration()}}));
    EXPECT_EQ(0u, checkout->occurrenceCount());
    EXPECT_EQ(0u, cart->occurrenceCount());
}

TEST_F(BusinessTransactionRegistryTest, ContinuedTransactionsTakeThresholdsAndDataGatherersOfTheirConfiguration) {
    const TransactionPtr remote = registry().getRegisteredBusinessTransaction(12);
    registry().setNonOriginatingBTConfigurations(
        configurations({{12, withDataGatherer(3)}, {13, withDataGatherer(6)}}));
    EXPECT_EQ(std::vector<std::int64_t>{3}, remote->dataGathererIds());
    EXPECT_TRUE(log().contains("Updating BT config for remote BT : 12"));

    const TransactionPtr later = registry().getRegisteredBusinessTransaction(13);
    EXPECT_EQ(std::vector<std::int64_t>{6}, later->dataGathererIds());
    EXPECT_TRUE(log().contains("Updating BT config for new remote BT : 13"));
}

TEST_F(BusinessTransactionRegistryTest, DevelopmentModeIsSuspendedWhenTheMinutesCallsExceedTheThreshold) {
    struct Case {
        std::string level;
        int calls;
        bool enabledBefore;
        bool enabledAfter;
    };
    // The threshold is 500 calls in the minute and has to be exceeded: 501 suspends, 500 doesn't.
    // The level is compared with its case, so development in small letters never turns the mode
    // on.
    const std::vector<Case> cases = {
        {"DEVELOPMENT", 501, true, false},
        {"DEVELOPMENT", 500, true, true},
        {"development", 501, false, false},
        {"PRODUCTION", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level + " " + std::to_string(c.calls));
        const auto state = std::make_shared<test::TestAppAgentState>();
        BusinessTransactionRegistry& registry = *state->businessTransactionRegistry;
        BusinessTransactionRegistryTestPeer peer(registry);
        registry.updateDevMode(c.level);
        EXPECT_EQ(c.enabledBefore, registry.devModeEnabled());
        for (int i = 0; i < c.calls; ++i) {
            peer.appMetrics().reportCall(1);
        }
        std::list<metrics::MetricContainer*> containers;
        // Collecting the containers is what ends the minute's count and compares it with the
        // threshold, so the mode is still on until this call.
        registry.collectMetricContainers(containers);
        EXPECT_EQ(c.enabledAfter, registry.devModeEnabled());

        const bool suspended = c.enabledBefore && !c.enabledAfter;
        const std::string text = "Dev Mode suspended because current CPM 501 exceeds suspend threshold 500";
        // Reads the log anew at each call, as it is used once after the first collection and again
        // after the second.
        const auto warnings = [&] {
            const auto lines = state->capturedLog().lines();
            return std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
                return line.level == LogLevel::WARN && line.message == text;
            });
        };
        EXPECT_EQ(suspended ? 1 : 0, warnings());
        com::orrisant::ee::dto::pb::ProtocolBufferAgentEventData events;
        state->eventRegistry->reportEvents(events);
        ASSERT_EQ(suspended ? 1 : 0, events.agentedlist_size());
        if (suspended) {
            EXPECT_EQ(text, events.agentedlist(0).summary());
            EXPECT_EQ("AGENT_EVENT", events.agentedlist(0).type());
            EXPECT_EQ("WARN", events.agentedlist(0).notificationseverity());
        }
        // The mode is off by now, so a second collection has nothing to suspend and must not warn
        // again.
        registry.collectMetricContainers(containers);
        EXPECT_EQ(suspended ? 1 : 0, warnings()) << "suspended once";
    }
}

// Requests from a friend account start and stop on many threads at once: each start gives the
// transaction the caller's registered ids, and each stop reads them for its incoming-call
// metrics.
TEST_F(BusinessTransactionRegistryTest, FederatedRequestsOfManyThreadsGiveTheirTransactionTheCallersIds) {
    FederationManager& federation = *state_->federationManager;
    FederationManager::Config friends;
    friends.add_federatedfriendaccountkeys("acct2");
    federation.updateConfig(friends);
    // The controller's answer for a friend account: component 8 is registered here as 81,
    // application 99 as 91 and the account itself as 71. The header below names exactly these, so
    // each start can translate its caller's ids.
    FederationManager::RegisteredMetadataMessages registered;
    const std::vector<std::tuple<std::string, const char*, std::int64_t>> entities = {
        {"8", FederationManager::FEDERATED_COMPONENT, 81},
        {"99", FederationManager::FEDERATED_APPLICATION, 91},
        {"acct2", FederationManager::FEDERATED_ACCOUNT, 71}};
    for (const auto& [id, type, registeredId] : entities) {
        auto* entry = registered.Add();
        entry->mutable_unregisteredmetadatakey()->set_accountkey("acct2");
        entry->mutable_unregisteredmetadatakey()->set_id(id);
        entry->mutable_unregisteredmetadatakey()->set_entitytype(type);
        entry->set_registeredid(registeredId);
    }
    federation.onMetadataRegistered(registered);
    const std::string fromFriend = "appId=99*acctguid=acct2*btid=5*cidfrom=8*etypeorder=HTTP*cidto=Exacct:3";

    constexpr int kThreads = 4;
    std::atomic<int> federated{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                const auto context = start({"orders", "WEB"}, fromFriend);
                // Each of the 100 starts must recognise its caller as federated. A start that read
                // the ids while another was setting them could miss that, and the sum would fall
                // short.
                federated += context->federated ? 1 : 0;
                registry().stopBusinessTransaction(*context);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(kThreads * 25, federated.load());
    const TransactionPtr orders = registry().getBusinessTransaction({"orders", "WEB"});
    ASSERT_TRUE(orders);
    EXPECT_EQ(81, orders->externalComponentId());
    EXPECT_EQ(91, orders->externalApplicationId());
}

// The limit on business transactions also bounds the remote ones, counted on their own. Ids 1 and
// 2 fill it; 3 and 4 run as the default transaction with a single warning between them, and 2 is
// still found because the look-up comes before the limit.
TEST_F(BusinessTransactionRegistryTest, RemoteTransactionsBeyondTheLimitRunAsTheDefaultTransaction) {
    setProperty("max-business-transactions", 2);
    EXPECT_EQ(1, registry().getRegisteredBusinessTransaction(1)->btId());
    EXPECT_EQ(2, registry().getRegisteredBusinessTransaction(2)->btId());
    EXPECT_EQ(kDefaultName, registry().getRegisteredBusinessTransaction(3)->name());
    EXPECT_EQ(kDefaultName, registry().getRegisteredBusinessTransaction(4)->name());
    EXPECT_EQ(2u, peer_.remoteCount());
    EXPECT_EQ(1u, log().count("Maximum of 2 remote transactions reached, requests continuing other ones run as the "
                              "default transaction"));
    EXPECT_EQ(2, registry().getRegisteredBusinessTransaction(2)->btId()) << "known ids are still found";
}

TEST_F(BusinessTransactionRegistryTest, OnlyHeadersOfThisAccountNamingABackendElsewhereAreResolvedHere) {
    struct Case {
        std::string header;
        bool selfResolve;
    };
    const std::string hop = "appId=3*btid=7*cidfrom=1*etypeorder=HTTP";
    // The agent is tier 5 of application 3. An unresolved target is resolved here if the header
    // names this account and doesn't forbid it. With an unresolved exit id the target decides:
    // tier 6 or application 4 (A4) means the caller thought of another place, while tier 5 or A3
    // is already right. Tier 6 without such an id leaves nothing to resolve.
    const std::vector<Case> cases = {
        {hop + "*acctguid=acct*cidto={[UNRESOLVED][42]}", true},
        {hop + "*cidto={[UNRESOLVED][42]}", false},
        {hop + "*acctguid=other*cidto={[UNRESOLVED][42]}", false},
        {hop + "*acctguid=acct*cidto={[UNRESOLVED][42]}*donotresolve=true", false},
        {hop + "*acctguid=acct*cidto=6*unresolvedexitid=42", true},
        {hop + "*acctguid=acct*cidto=5*unresolvedexitid=42", false},
        {hop + "*acctguid=acct*cidto=A4*unresolvedexitid=42", true},
        {hop + "*acctguid=acct*cidto=A3*unresolvedexitid=42", false},
        {hop + "*acctguid=acct*cidto=6", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(c.selfResolve, registry().shouldSelfResolve(*header(c.header)));
    }
}

TEST_F(BusinessTransactionRegistryTest, CallsFromAnotherApplicationCountInContainersOfTheirOrigin) {
    // A call from application 4 to this one, A3, that gives its transaction's names. The start
    // makes the containers; the stop reports into them.
    const std::string fromApp4 = "appId=4*btid=21*btname=a*bttype=WEB*cidfrom=1*cidto=A3*etypeorder=HTTP";
    const auto first = start({"app", "WEB"}, fromApp4);
    EXPECT_EQ((std::vector<std::size_t>{1, 1, 0}), peer_.incomingContainerCounts())
        << "the transaction has no id for its own container yet";
    registry().stopBusinessTransaction(*first);
    std::list<metrics::MetricContainer*> containers;
    registry().collectMetricContainers(containers);
    // The transaction was just discovered and has no id, so its own container isn't among the
    // four.
    EXPECT_EQ(4u, containers.size()) << "application, tier, tier incoming and cross-application";

    registry().onTransactionsRegistered(records({test::registeredRecord("a", "WEB", 9)}), {}, {});
    // Now the transaction a has id 9, so the same kind of start also makes the container per
    // transaction. The other two are found again and not doubled.
    start({"app", "WEB"}, fromApp4);
    EXPECT_EQ((std::vector<std::size_t>{1, 1, 1}), peer_.incomingContainerCounts());
    start({"app", "WEB"}, "appId=3*btid=7*cidfrom=1*cidto=5*etypeorder=HTTP");
    EXPECT_EQ((std::vector<std::size_t>{1, 1, 1}), peer_.incomingContainerCounts()) << "this application's callers";
}

// Headers are outside input: however many origins they claim, the containers stay bounded.
TEST_F(BusinessTransactionRegistryTest, IncomingCallContainersAreCappedAndTheCapIsLoggedOnce) {
    // Registered beforehand, because the third kind of container is made only for a transaction
    // with an id. Without it that count would stay at 0.
    const TransactionPtr a = peer_.addRegistered("a", "WEB", 9);
    const std::size_t cap = BusinessTransactionRegistry::kMaxIncomingCallContainers;
    // Each round is another calling application, from 100 on, so each would want containers of its
    // own. With a cap of 200 the last five get none.
    for (std::size_t i = 0; i < cap + 5; ++i) {
        const std::string app = std::to_string(100 + i);
        registry().stopBusinessTransaction(
            *start({"app", "WEB"}, "appId=" + app + "*btid=21*btname=a*bttype=WEB*cidfrom=1*cidto=A3*etypeorder=HTTP"));
    }
    EXPECT_EQ((std::vector<std::size_t>{cap, cap, cap}), peer_.incomingContainerCounts());
    for (const char* kind :
         {"tier incoming exit call", "cross-application inbound", "cross-application transaction inbound"}) {
        EXPECT_EQ(1u, log().count("Maximum of 200 " + std::string(kind) +
                                  " containers reached, later callers count only in the tier and transaction metrics"))
            << kind;
    }
    EXPECT_EQ(cap + 5, static_cast<std::size_t>(peer_.appMetrics().callsPerMin())) << "every call still counts";
    std::list<metrics::MetricContainer*> perOrigin;
    a->collectMetricContainers(perOrigin);
    EXPECT_EQ(BusinessTransaction::kMaxBTMetricKeys, perOrigin.size());
    // Distinct origins are capped per transaction too, but the container without an origin takes
    // each call once, so 205 calls are counted there even though not all of them have a container
    // of their own.
    EXPECT_EQ(static_cast<std::int64_t>(cap + 5), a->getOrCreateBTMetrics(BTMetricKey()).callsPerMin())
        << "unspecified origin: every call once";
}

// A batch of calls from another application lands in the containers the request's start made
// for its origin, as its calls one by one would: every call and every error, the response time
// over every call. A key no start made has no container, and its reports are dropped.
TEST_F(BusinessTransactionRegistryTest, BatchesOfInboundCallsCountInTheContainersOfTheirOrigin) {
    // The id 9 is needed for the per-transaction row; its container is made by the start that
    // follows.
    peer_.addRegistered("a", "WEB", 9);
    const auto request =
        start({"app", "WEB"}, "appId=4*btid=21*btname=a*bttype=WEB*cidfrom=1*cidto=A3*etypeorder=HTTP");
    ASSERT_EQ((std::vector<std::size_t>{1, 1, 1}), peer_.incomingContainerCounts());

    // One row for each kind of container, with the same amounts sent through each kind's own
    // methods. find must not create anything, as the test uses it to see whether a report did.
    struct Row {
        const char* name;
        std::function<metrics::AppAgentMetrics*(std::int64_t appId)> find;
        // One request of 10 ms with three errors (and an HTTP error), then a batch of three calls
        // of 20 ms with two errors (and two HTTP errors).
        std::function<void(std::int64_t appId)> reportOne;
        std::function<void(std::int64_t appId)> reportBatch;
        bool countsHttpErrors;
    };
    const BusinessTransactionRuntime normal = BusinessTransactionRuntime::NORMAL;
    // The numbers in each row follow the same plan: a request of 10 ms with 3 errors, then a batch
    // of 20 ms, 3 calls and 2 errors. The tier's row adds 1 and 2 HTTP errors, which the other two
    // kinds don't count.
    const std::vector<Row> rows = {
        {"cross-application",
         [&](std::int64_t appId) { return registry().crossAppMetricsForInboundCalls(appId, "HTTP"); },
         [&](std::int64_t appId) { registry().reportCrossAppMetricsForInboundCalls(appId, "HTTP", 10, 3); },
         [&](std::int64_t appId) {
             registry().reportAggregatedCrossAppMetricsForInboundCalls(appId, "HTTP", 20, 3, 2);
         },
         false},
        {"cross-application transaction",
         [&](std::int64_t appId) { return registry().crossAppBTInboundMetrics(appId, "1", 21, 9, "HTTP"); },
         [&](std::int64_t appId) {
             registry().reportCrossAppBTMetricsForInboundCalls(appId, "1", 21, 9, "HTTP", 10, 3);
         },
         [&](std::int64_t appId) {
             registry().reportAggregatedCrossAppBTMetricsForInboundCalls(appId, "1", 21, 9, "HTTP", 20, 3, 2);
         },
         false},
        {"tier incoming", [&](std::int64_t appId) { return peer_.tierIncomingExitCallMetrics(appId, "1"); },
         [&](std::int64_t appId) { registry().reportIncomingExitCallMetrics(appId, "1", 10, normal, 3, 1); },
         [&](std::int64_t appId) { registry().reportAggregatedIncomingExitCallMetrics(appId, "1", 20, 3, 2, 2); },
         true},
    };
    test::MetricUploads uploads(*state_->metricRegistry);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No start came from application 5, so it has no container before the reports and must
        // have none after them; otherwise reports could go round the cap that the starts keep.
        EXPECT_EQ(nullptr, row.find(5));
        row.reportOne(5);
        row.reportBatch(5);
        EXPECT_EQ(nullptr, row.find(5)) << "a report makes no container";

        metrics::AppAgentMetrics* container = row.find(4);
        ASSERT_NE(nullptr, container);
        row.reportOne(4);
        row.reportBatch(4);
        uploads.acceptAll("");
        std::map<std::string, test::UploadedMetric> byLeaf;
        for (const auto& [path, value] : uploads.rollup(*container)) {
            // Cuts the path down to what follows its last separator, since the three kinds have
            // different paths but the same metric names at their ends. For a path without a
            // separator, npos + 1 is 0 and the whole path stays.
            byLeaf[path.substr(path.rfind('|') + 1)] = value;
        }
        // One request and a batch of three make 4 calls. Of the request's 3 errors one counts, and
        // the batch adds its 2, which gives 3.
        EXPECT_EQ(test::uploadedTotal(4), byLeaf["Calls per Minute"]);
        EXPECT_EQ(test::uploadedTotal(3), byLeaf["Errors per Minute"]) << "one of the request's, each of the batch's";
        // The batch's 20 ms is taken for each of its calls: 10 + 3 * 20 = 70 over 4 calls, with 10
        // as the shortest time and 20 as the longest. Adding the batch as one call would give 30
        // over 2.
        EXPECT_EQ((test::UploadedMetric{70, 4, 10, 20, 20}), byLeaf["Average Response Time (ms)"]);
        if (row.countsHttpErrors) {
            EXPECT_EQ(test::uploadedTotal(3), byLeaf["HTTP Error Codes per Minute"]);
        }
    }
}

}  // namespace
}  // namespace agent
}  // namespace vln
