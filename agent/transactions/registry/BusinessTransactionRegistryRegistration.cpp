/*
 * Applies what the controller decides about transactions to the registry's collections. A
 * transaction starts as discovered and is offered by registerTransactions; the answer moves it to
 * the registered, blacklisted or overflow collection. The controller's list of known transactions
 * is taken in two steps: prepareListUpdate builds the objects, then onTransactionConfig swaps them
 * in with the same list and update. Configurations are stored by id, so one that arrives before
 * its transaction is registered is applied on registration. Objects that a list update or a
 * deletion displaces go into the caller's ListUpdate, which must outlive the registry's lock.
 */
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include <boost/format.hpp>

#include "AppAgentConfigRequest.pb.h"
#include "agent/core/AgentRecords.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/EventRegistry.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/metrics/AppMetrics.h"
#include "agent/snapshots/SnapshotInfo.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"

// The registry's side of the controller's decisions: which transactions it offers for
// registration, the answers it applies, the transactions the controller already knows for this
// tier, deletions, per-transaction configurations and development mode. Everything here but
// the making of the known transactions runs under the exclusive agent lock; the registry's own
// lock is still taken around the collections, since no request holds it then and so it costs
// nothing.

namespace vln {
namespace agent {

namespace {

// These are Boost.Format texts with numbered markers. Each use must feed exactly as many arguments
// as the highest marker, since by default the library throws on too few or too many.
const char* const kRegistered = "Registered Business Transaction successfully, name [%1%] id [%2%]";
const char* const kInvalid = "BT marked as invalid by controller. %1%";
const char* const kRegistrationOverflow = "BT marked as overflow by controller. %1%";
const char* const kOtherTier = "BT component id %1% is different from tierId %2%";
const char* const kInvalidId = "ID %1% from controller is invalid for BT [%2%]";
const char* const kKnown = "New BT with known id=%1%, %2%";
// The marker %2% appears twice but is fed once, so the call passes two arguments: the listed count
// and the limit.
const char* const kTooManyKnown =
    "Controller listed %1% business transactions, more than the limit of %2%: only the first %2% are kept";
const char* const kRemoving = "Removing excluded business transaction [%1%]";
const char* const kUnknownForConfig = "Skipping snapshot policy configuration for unknown Business transaction %1%";
const char* const kRemoteConfig = "Updating BT config for remote BT : %1%";
const char* const kLevelChanged = "Instrumentation level changed to %1%";
const char* const kDevModeSuspended = "Dev Mode suspended because current CPM %1% exceeds suspend threshold %2%";
const char* const kDevelopmentLevel = "DEVELOPMENT";
const char* const kSessionConfigured = "Diagnostic session configured for Business transaction %1%";
const char* const kSessionsConfigured =
    "Diagnostic sessions configured for %1% Business transactions, %2%diagnostic sessions received from controller";

// The id of a controller record; 0 when a layer of its parent chain is missing.
std::int64_t recordId(const BusinessTransaction::DTO& record) {
    // The id sits four parents above the record. Each link is tested before the walk, and the 0
    // for a broken chain is below the lowest id that onTransactionKnown accepts, so such a record
    // is refused there.
    if (!record.has_parent() || !record.parent().has_parent() || !record.parent().parent().has_parent() ||
        !record.parent().parent().parent().has_parent()) {
        return 0;
    }
    return record.parent().parent().parent().parent().id();
}

}  // namespace

// Appends to the caller's list without clearing it, and leaves it untouched while the agent is
// disabled. A shared lock is enough because the discovered transactions are only read and copied.
void BusinessTransactionRegistry::registerTransactions(DTOList& transactionsToRegister) const {
    if (!agentState_.enabled) {
        return;
    }
    const std::int64_t tierId = agentIdentity().componentId;
    const StripedSharedLock lock(mutex_);
    for (const auto& entry : discoveredTransactions_) {
        if (!entry.second->registrationPending()) {
            continue;
        }
        BusinessTransaction::DTO* record = transactionsToRegister.Add();
        *record = entry.second->dto();
        // The copied record is stamped with the tier id as it is now, whatever the transaction's
        // own record holds. The copy alone changes, not the transaction.
        record->set_componentid(tierId);
    }
}

// Runs one handler over a controller list and tells whether any call switched occurrence snapshots
// off. The handlers change the collections, so the caller must hold the lock exclusively.
bool BusinessTransactionRegistry::foreachBTDTO(const DTOList& list, RecordHandler handler) {
    bool snapshotsSwitched = false;
    for (const auto& record : list) {
        // Name and entry point type together form the key of the collections; a record without
        // both cannot be matched and is passed over.
        if (!record.has_entrypointtype() || !record.has_internalname()) {
            continue;
        }
        const BtNameAndType key{record.internalname(), record.entrypointtype()};
        // The handler stands left of the "or" on purpose. With the operands reversed, the first
        // true result would short-circuit the rest, and the remaining records would never be
        // handled. The handler also receives its own copy of the record, which it may keep.
        snapshotsSwitched =
            (this->*handler)(std::make_unique<BusinessTransaction::DTO>(record), key) || snapshotsSwitched;
    }
    return snapshotsSwitched;
}

// Applies the three parts of one registration answer under a single lock, so no reader that takes
// the lock sees half of it.
void BusinessTransactionRegistry::onTransactionsRegistered(const DTOList& registered, const DTOList& invalid,
                                                           const DTOList& unregistered) {
    bool snapshotsSwitched = false;
    {
        const std::lock_guard<StripedSharedMutex> lock(mutex_);
        snapshotsSwitched = foreachBTDTO(registered, &BusinessTransactionRegistry::onTransactionRegistered);
        // The results of this call and of the overflow one are dropped because both handlers
        // return false: neither applies a configuration.
        foreachBTDTO(invalid, &BusinessTransactionRegistry::onTransactionInvalid);
        // The overflow set mirrors the latest answer rather than growing. If it held A and B and
        // this answer lists only B, A is no longer treated as overflowed.
        overflowTransactions_.clear();
        foreachBTDTO(unregistered, &BusinessTransactionRegistry::onTransactionOverflow);
    }
    // The counts are reset once, after the lock is released, however many transactions switched.
    if (snapshotsSwitched) {
        resetBusinessTransactionOccurrenceCounts();
    }
}

// Moves a transaction from discovered to registered. An answer for a key that is not among the
// discovered ones, for instance because it was handled before, changes nothing.
bool BusinessTransactionRegistry::onTransactionRegistered(std::unique_ptr<BusinessTransaction::DTO> record,
                                                          const BtNameAndType& key) {
    const auto discovered = discoveredTransactions_.find(key);
    if (discovered == discoveredTransactions_.end()) {
        return false;
    }
    // A copy of the pointer, not a reference into the map: the map entry is erased at the end
    // while the transaction lives on in the registered collection.
    const TransactionPtr transaction = discovered->second;
    // A remote transaction with this id is retired before the local one takes the id, so that the
    // two do not claim the same metric paths. The id is read here because the record is moved away
    // on the next line.
    const TransactionPtr replaced = replaceRemoteLocked(recordId(*record));
    // The controller's record goes in before the insertion below, because the collection has an
    // index by id and the index takes its key when the element is inserted.
    transaction->onStateUpdate(std::move(record), BusinessTransaction::REGISTERED);
    registeredTransactions_.insert(transaction);
    ++tableChanges_;
    const std::int64_t id = transaction->btId();
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << boost::format(kRegistered) % key.name % id;
    // The configuration may have come first: setBTConfigurations stores it by id even when it
    // finds no such transaction.
    const auto configuration = btConfigurations_.find(id);
    const bool snapshotsSwitched =
        configuration != btConfigurations_.end() && updateConfigForBT(*transaction, configuration->second);
    discoveredTransactions_.erase(key);
    return snapshotsSwitched;
}

// The key alone decides here, so the record is unused. The key is blacklisted before the
// discovered entry goes, and nothing in this handler touches a transaction that has already been
// registered.
bool BusinessTransactionRegistry::onTransactionInvalid(std::unique_ptr<BusinessTransaction::DTO>,
                                                       const BtNameAndType& key) {
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << boost::format(kInvalid) % key;
    blacklistedTransactions_.insert(key);
    discoveredTransactions_.erase(key);
    ++tableChanges_;
    return false;
}

// Works like the invalid case, except that the overflow set is emptied on each registration answer
// and each deletion, so this verdict is temporary.
bool BusinessTransactionRegistry::onTransactionOverflow(std::unique_ptr<BusinessTransaction::DTO>,
                                                        const BtNameAndType& key) {
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << boost::format(kRegistrationOverflow) % key;
    overflowTransactions_.insert(key);
    discoveredTransactions_.erase(key);
    ++tableChanges_;
    return false;
}

// First step of taking over the controller's list. It touches none of the collections and takes no
// lock here, so the costly construction happens before onTransactionConfig blocks others.
BusinessTransactionRegistry::ListUpdate BusinessTransactionRegistry::prepareListUpdate(
    const DTOList& transactions) const {
    ListUpdate update;
    // Marks whose objects these are; onTransactionConfig ignores the prepared ones if the update
    // was made by another registry.
    update.registry_ = this;
    const auto kept = static_cast<std::size_t>(
        std::min<std::uint64_t>(transactions.size(), properties_.getBusinessTransactionsLimit()));
    update.made_.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        const BusinessTransaction::DTO& record = transactions.Get(static_cast<int>(i));
        // An unusable record still takes a slot, as a null pointer. The slots are matched to the
        // list by index alone, so skipping one would shift all later transactions onto the wrong
        // records.
        update.made_.push_back(record.has_entrypointtype() && record.has_internalname() ? makeKnownTransaction(record)
                                                                                        : nullptr);
    }
    return update;
}

// Called both without the lock, while preparing, and with it held, from onTransactionConfig, so
// nothing in here may take the registry's lock. The transaction gets its own copy of the record
// and does not depend on the controller's message staying alive.
BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::makeKnownTransaction(
    const BusinessTransaction::DTO& record) const {
    TransactionPtr transaction = makeTransaction(std::make_unique<BusinessTransaction::DTO>(record), true);
    transaction->setState(BusinessTransaction::KNOWN);
    return transaction;
}

// Running requests keep the transaction they started with; new ones take the known one.
// The controller's list is outside input: beyond the transaction limit no transaction could
// be kept anyway, and each kept one costs its metric containers. Every request waits while the
// agent lock is held exclusively, so the transactions are made before it is taken (the
// update's), and whatever this replaces is freed after it is released (with the update).
void BusinessTransactionRegistry::onTransactionConfig(const DTOList& transactions, ListUpdate& update) {
    // The limit is read again and may differ from the one prepareListUpdate saw. With 60 listed
    // and the limit raised from 50 to 55 in between, 50 transactions are ready and the last 5 are
    // made below.
    const std::uint64_t limit = properties_.getBusinessTransactionsLimit();
    const auto listed = static_cast<std::uint64_t>(transactions.size());
    if (listed > limit) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kTooManyKnown) % listed % limit;
    }
    // Zero for an update this registry did not prepare, which makes every usable record go through
    // the slower path under the lock.
    const std::size_t ready = update.registry_ == this ? update.made_.size() : 0;
    const auto kept = static_cast<std::size_t>(std::min(listed, limit));
    const std::lock_guard<StripedSharedMutex> lock(mutex_);
    // The old collection moves into the update whole, so its transactions are not destroyed here.
    // The list replaces the known transactions entirely: one that is no longer listed is gone
    // afterwards.
    update.replaced_.swap(knownTransactions_);
    knownTransactions_.clear();
    for (std::size_t i = 0; i < kept; ++i) {
        const BusinessTransaction::DTO& record = transactions.Get(static_cast<int>(i));
        if (!record.has_entrypointtype() || !record.has_internalname()) {
            continue;
        }
        TransactionPtr transaction = i < ready ? update.made_[i] : nullptr;
        // Reached when the limit rose after the preparation or nothing was prepared; the
        // transaction is then made with the lock held.
        if (!transaction) {
            transaction = makeKnownTransaction(record);
        }
        onTransactionKnown(transaction, BtNameAndType{record.internalname(), record.entrypointtype()}, update);
    }
}

// Admits one listed transaction if it belongs to this tier and has a valid id. It expects the lock
// to be held exclusively and hands everything it displaces to the update. A refused transaction is
// left out, while the rest of the list goes on.
void BusinessTransactionRegistry::onTransactionKnown(const TransactionPtr& transaction, const BtNameAndType& key,
                                                     ListUpdate& update) {
    const std::int64_t tierId = agentIdentity().componentId;
    const std::int64_t componentId = transaction->dto().componentid();
    if (componentId != tierId) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kOtherTier) % componentId % tierId;
        return;
    }
    const std::int64_t id = recordId(transaction->dto());
    // Covers negative ids as well as the 0 that recordId gives for a broken parent chain.
    if (id < 1) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kInvalidId) % id % key.name;
        return;
    }
    if (TransactionPtr remote = replaceRemoteLocked(id)) {
        update.removed_.push_back(std::move(remote));
    }
    if (const auto discovered = discoveredTransactions_.find(key); discovered != discoveredTransactions_.end()) {
        // The pointer is moved out before the entry is erased, so the erasure does not destroy the
        // transaction under the lock. From now on the key is found among the known transactions
        // instead of the discovered ones.
        update.removed_.push_back(std::move(discovered->second));
        discoveredTransactions_.erase(discovered);
    }
    ++tableChanges_;
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << boost::format(kKnown) % id % key;
    knownTransactions_.insert(transaction);
}

// A remote transaction and one of this tier under one id would register the same metric paths:
// the second to ask would be refused and its figures dropped. The requests that hold the remote
// one end into it, and what it gathered since the last upload is not sent.
BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::replaceRemoteLocked(std::int64_t id) {
    // The caller must already hold the lock exclusively. The result is null when no remote
    // transaction has this id; otherwise the caller receives the pointer and decides when it is
    // released.
    const auto remote = remoteTransactions_.find(id);
    if (remote == remoteTransactions_.end()) {
        return nullptr;
    }
    TransactionPtr replaced = std::move(remote->second);
    remoteTransactions_.erase(remote);
    ++tableChanges_;
    // Retired explicitly, since requests may still hold the transaction and its destructor could
    // therefore run much later than the takeover of its metric paths.
    replaced->retireMetrics();
    return replaced;
}

// A deleted transaction that is asked for again is discovered anew.
void BusinessTransactionRegistry::deleteBusinessTransactions(const google::protobuf::RepeatedField<std::int64_t>& ids,
                                                             ListUpdate& update) {
    const std::lock_guard<StripedSharedMutex> lock(mutex_);
    // These are views by id of the two collections; erasing through a view removes the element
    // from the collection and all its other indexes.
    auto& registered = registeredTransactions_.get<Id>();
    auto& known = knownTransactions_.get<Id>();
    for (const std::int64_t id : ids) {
        const auto found = registered.find(id);
        if (found != registered.end()) {
            VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << boost::format(kRemoving) % id;
            // The pointer is saved before the erasure, which invalidates the iterator it is read
            // through.
            update.removed_.push_back(*found);
            registered.erase(found);
            ++tableChanges_;
        }
        // Not an alternative to the branch above: both collections are searched for every id, so
        // an id present in both is removed from both.
        if (const auto knownFound = known.find(id); knownFound != known.end()) {
            update.removed_.push_back(*knownFound);
            known.erase(knownFound);
        }
    }
    // Done even if no id matched. Deletions can make room, so keys turned away earlier are no
    // longer held as overflowed.
    overflowTransactions_.clear();
}

// Applies the configurations of transactions that start on this tier. An empty message returns
// before the lock is taken and leaves the earlier configurations in force.
void BusinessTransactionRegistry::setBTConfigurations(const velanor::pb::Agent::BTConfigurations& configurations) {
    if (configurations.configurations().empty()) {
        return;
    }
    bool snapshotsSwitched = false;
    {
        const std::lock_guard<StripedSharedMutex> lock(mutex_);
        for (const auto& entry : configurations.configurations()) {
            const std::int64_t id = entry.btid();
            btConfigurations_.emplace(id, entry.configuration());
            TransactionPtr transaction;
            // Registered transactions are searched before known ones, so if an id is in both, only
            // the registered one is updated.
            if (const auto registered = registeredTransactions_.get<Id>().find(id);
                registered != registeredTransactions_.get<Id>().end()) {
                transaction = *registered;
            } else if (const auto known = knownTransactions_.get<Id>().find(id);
                       known != knownTransactions_.get<Id>().end()) {
                transaction = *known;
            }
            if (!transaction) {
                VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kUnknownForConfig) % id;
                continue;
            }
            // As in foreachBTDTO, the call comes first so that an earlier true result cannot skip
            // the update of a later transaction.
            snapshotsSwitched = updateConfigForBT(*transaction, entry.configuration()) || snapshotsSwitched;
        }
    }
    if (snapshotsSwitched) {
        resetBusinessTransactionOccurrenceCounts();
    }
}

// Applies the whole configuration, but only the snapshot policy affects the result. The callers
// gather that result and reset the counts after releasing the lock.
bool BusinessTransactionRegistry::updateConfigForBT(BusinessTransaction& transaction,
                                                    const Configuration& configuration) const {
    // Switching occurrence snapshots off makes the counts of every transaction start again.
    const bool snapshotsSwitched = transaction.updateSnapshotPolicy(configuration.policy());
    transaction.updateThresholds(configuration.requestthresholds());
    transaction.updateDataGathererIds(configuration.datagathererids());
    // The own node id goes along because development mode is configured per originating node.
    transaction.updateDevMode(configuration.originatingnodesidsindevmode(), agentIdentity().nodeId);
    return snapshotsSwitched;
}

// Counterpart of setBTConfigurations for transactions that start on another tier, so only the
// remote collection is searched. An id without a remote transaction is stored without a warning.
void BusinessTransactionRegistry::setNonOriginatingBTConfigurations(
    const velanor::pb::Agent::BTConfigurations& configurations) {
    const std::lock_guard<StripedSharedMutex> lock(mutex_);
    for (const auto& entry : configurations.configurations()) {
        const std::int64_t id = entry.btid();
        nonOriginatingBTConfigurations_.emplace(id, entry.configuration());
        const auto remote = remoteTransactions_.find(id);
        if (remote != remoteTransactions_.end()) {
            VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kRemoteConfig) % id;
            applyNonOriginatingConfiguration(*remote->second, entry.configuration());
        }
    }
}

// Only thresholds and data gatherers apply to a remote transaction; snapshot policy and
// development mode are left alone, so there is no snapshot switch to report.
void BusinessTransactionRegistry::applyNonOriginatingConfiguration(BusinessTransaction& transaction,
                                                                   const Configuration& configuration) {
    transaction.updateThresholds(configuration.requestthresholds());
    transaction.updateDataGathererIds(configuration.datagathererids());
}

// Hands each diagnostic session to its transaction. The collections are only read, so the shared
// lock is enough, although the transaction's own snapshot state changes.
void BusinessTransactionRegistry::setDiagnosticSnapshotsRequired(const DiagnosticSessions& sessions) const {
    std::size_t configured = 0;
    {
        const StripedSharedLock lock(mutex_);
        for (const auto& session : sessions) {
            TransactionPtr transaction;
            if (const auto registered = registeredTransactions_.get<Id>().find(session.btid());
                registered != registeredTransactions_.get<Id>().end()) {
                transaction = *registered;
            } else if (const auto known = knownTransactions_.get<Id>().find(session.btid());
                       known != knownTransactions_.get<Id>().end()) {
                transaction = *known;
            }
            // Sessions for unknown ids are passed over and show up only in the closing message: of
            // 3 sessions with one unknown, it reports 2 configured and 3 received.
            if (!transaction) {
                continue;
            }
            transaction->snapshotInfo().addOnDemandSession(session);
            ++configured;
            VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << boost::format(kSessionConfigured) % transaction->name();
        }
    }
    if (!sessions.empty()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kSessionsConfigured) % configured % sessions.size();
    }
}

void BusinessTransactionRegistry::sendDiagnosticSessionStartedEvent(const std::string& guid, const std::string& summary,
                                                                    const std::string& subtype) const {
    auto event = agentState_.eventRegistry->addApplicationEvent<false>(velanor::pb::Agent::WARN,
                                                                       velanor::pb::Agent::DIAGNOSTIC_SESSION, summary);
    // No event may come back, and then there is nothing to attach the session's guid and subtype
    // to.
    if (!event) {
        return;
    }
    event->message().set_guid(guid);
    event->message().set_subtype(subtype);
}

// The comparison is exact, including case: any level other than the one constant switches
// development mode off.
void BusinessTransactionRegistry::updateDevMode(const std::string& level) {
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kLevelChanged) % level;
    devModeEnabled_.store(level == kDevelopmentLevel);
}

// Suspends development mode when the load is too high. It only ever switches off; the overload
// that takes a level switches it on again.
void BusinessTransactionRegistry::updateDevMode() const {
    if (!devModeEnabled_.load()) {
        return;
    }
    const std::int64_t callsPerMinute = appMetrics_->callsPerMin();
    const std::uint64_t threshold = properties_.devModeSuspendCPM();
    // The negative case must be tested before the cast, because -1 as an unsigned number would
    // exceed every threshold and suspend the mode. A threshold of 0 suspends it from the first
    // call per minute.
    if (callsPerMinute < 0 || static_cast<std::uint64_t>(callsPerMinute) <= threshold) {
        return;
    }
    // Cleared before the event is sent, so later runs return at the first test and do not repeat
    // the event and the warning.
    devModeEnabled_.store(false);
    const std::string text = (boost::format(kDevModeSuspended) % callsPerMinute % threshold).str();
    agentState_.eventRegistry->addApplicationEvent<false>(velanor::pb::Agent::WARN, velanor::pb::Agent::AGENT_EVENT,
                                                          text);
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << text;
}

}  // namespace agent
}  // namespace vln
