/*
 * Finds or creates the transaction a request runs under, starts and stops the request's context,
 * and holds the tables and metric containers behind both. A start makes the context, picks a
 * transaction by the application's key or the caller's header, attaches it and hands the context
 * to the checkers; a stop reports into this class's containers. The registered, discovered, known
 * and remote tables share mutex_: request look-ups take it shared, and a miss is repeated under
 * the exclusive lock before anything is created. Methods ending in Locked need it held, and those
 * that change a table need it exclusively.
 */
#include "agent/transactions/registry/BusinessTransactionRegistry.h"
#include "agent/concurrency/RelaxedCounter.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/format.hpp>

#include "AppAgentConfigRequest.pb.h"
#include "agent/backends/BackendRegistry.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/backends/SelfResolutionManager.h"
#include "agent/core/AgentRecords.h"
#include "agent/core/AppAgentDelegate.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/NodePropertiesManager.h"
#include "agent/core/OverflowReporter.h"
#include "agent/core/SnapshotOverflowHandler.h"
#include "agent/metrics/AppMetrics.h"
#include "agent/metrics/CrossAppBTInboundMetrics.h"
#include "agent/metrics/CrossAppMetrics.h"
#include "agent/metrics/MetricRegistry.h"
#include "agent/metrics/TierIncomingExitCallMetrics.h"
#include "agent/metrics/TierMetrics.h"
#include "agent/metrics/TopSummaryStatsCollector.h"
#include "agent/snapshots/SnapshotInfo.h"
#include "agent/snapshots/SnapshotManager.h"
#include "agent/transactions/AnalyticsCollector.h"
#include "agent/transactions/RequestLogLine.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/registry/BTOverflowHandler.h"
#include "agent/transactions/registry/BusinessTransactionFactory.h"
#include "agent/transactions/registry/BusinessTransactionLogger.h"
#include "agent/transactions/registry/RecentTransactions.h"
#include "agent/transactions/registry/SlowTransactionChecker.h"

namespace vln {
namespace agent {

namespace {

// Where these go through boost::format, the number of values fed in must match the placeholders:
// by default the library throws on too few or too many. kFoundNew and kDropping are also handed to
// the line limiters, so the constructor, the admit call and the written line must go on using the
// same constant.
const char* const kCreatedContext = "Created context %1%";
const char* const kByHeaderName = "getting BT with name %1% type %2% in correlationHeader";
const char* const kByKey = "Getting BT %1%";
const char* const kById = "getting BT with id %1%";
const char* const kDropping = "Dropping transaction [%1%]";
const char* const kRegistryLimitReached =
    "Maximum transaction limit of %1% reached, no more transactions will be identified";
const char* const kFoundRegistered = "Found registered transaction: name [%1%] id [%2%]";
const char* const kFoundPreRegistered = "Found pre-registered Business transaction: name [%1%] id [%2%]";
const char* const kAlreadyRegistered = "Business transaction name [%1%] already registered";
const char* const kConverted = "Converted Business transaction from controller: name [%1%] id [%2%]";
const char* const kBlacklisted = "BT marked as blacklisted. %1%";
const char* const kRegistryOverflow = "BT marked as overflow. %1%";
const char* const kFoundNew = "Found new BT %1%";
const char* const kCreatedNew = "Created new BT %1%";
const char* const kRegistryStopping = "Stopping BT with correlationHeader %1% context %2%";
const char* const kWithoutTransaction =
    "Business transaction context %1% was created without a corresponding Business transaction";
const char* const kFromAccount = "incoming correlation header from acct %1% to acct %2%";
const char* const kFromApplication = "incoming correlation header from app %1% to app %2%";
const char* const kCrossApp = "Cross-app BT %1%";
const char* const kRemoteFound = "Remote registered txn found id: %1%";
const char* const kNewRemote = "New remote registered business transaction id %1%";
const char* const kConfigForNewRemote = "Updating BT config for new remote BT : %1%";
const char* const kRemoteLimitReached =
    "Maximum of %1% remote transactions reached, requests continuing other ones run as the default transaction";
const char* const kRegisteredWithoutId = "Business transaction %1% is registered, but has no id";

const void* addressOf(const void* object) { return object; }

// One finished request in a summary: at most one error and one HTTP error, whatever it had.
void reportSummary(metrics::AppAgentMetricsWithSlowCalls& summary, std::int64_t timeTakenMillis,
                   BusinessTransactionRuntime runtime, std::int64_t errorCount, std::int64_t httpErrorCount) {
    summary.reportRequest(timeTakenMillis, runtime, errorCount != 0, httpErrorCount != 0);
}

// The record has a name and an entry point type but no id. The transaction made from it is found
// by key alone until it takes an id, for instance from a caller's header in setUpstreamCallChain.
std::unique_ptr<BusinessTransaction::DTO> discoveredRecord(const BtNameAndType& key) {
    auto record = std::make_unique<BusinessTransaction::DTO>();
    record->set_internalname(key.name);
    record->set_entrypointtype(key.entryPointType);
    record->set_background(false);
    return record;
}

// The counterpart of discoveredRecord: only the id is known, from a caller's header, and it goes
// four parents up in the record. Name and type stay unset, which is why remote transactions are
// kept in a map by id and not by key.
std::unique_ptr<BusinessTransaction::DTO> remoteRecord(std::int64_t id) {
    auto record = std::make_unique<BusinessTransaction::DTO>();
    record->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(id);
    record->set_background(false);
    return record;
}

// Numbers from 1: a thread's empty recent look-up names registry 0.
std::uint64_t nextRegistryNumber() {
    // One counter for the process, initialised once even when several threads make registries
    // together. The number goes into each entry of a thread's recent look-ups, so an entry left by
    // one registry does not match in another, not even in one built later at the same address.
    static RelaxedCounter<std::uint64_t> last;
    return last.increment();
}

}  // namespace

// The overflow handler gets a reference to the transaction logger made before it and a callback
// that captures this registry, so both must exist whenever it is called. The callback uses the
// Locked form because notifyOverflow is called here with mutex_ already held; taking the mutex
// again would make the thread wait for itself. The purge callback captures the delegate by
// reference, so the delegate must outlive the last purge pass.
BusinessTransactionRegistry::BusinessTransactionRegistry(const AppAgentState& state, const AppAgentDelegate& delegate)
    : Loggable(state.logger),
      agentState_(state),
      properties_(*state.nodePropertiesManager),
      number_(nextRegistryNumber()),
      appMetrics_(std::make_unique<metrics::AppMetrics>(*state.metricRegistry, state)),
      tierMetrics_(std::make_unique<metrics::TierMetrics>(*state.metricRegistry, state, kNoThreadAddId)),
      businessTransactionLogger_(std::make_unique<BusinessTransactionLogger>(state.logger)),
      // The handler asks for the default transaction only while a refusal holds mutex_ exclusively.
      btOverflowHandler_(state.overflowReporter->registerOverflowHandler<BTOverflowHandler>(
          state, state.appAgentInfo.overflowEntryPointType.data(), *businessTransactionLogger_,
          [this](const BtNameAndType& defaultKey) { return defaultTransactionLocked(defaultKey); })),
      // New snapshots wait while the upload queue is full.
      snapshotOverflowHandler_(state.overflowReporter->registerOverflowHandler<SnapshotOverflowHandler>(
          state, [&state] { return state.snapshotManager->isQueueSizeLimitReached(); })),
      foundNewLines_(state.clock),
      refusedLines_(state.clock),
      btPurgeChecker_(std::make_unique<PurgeChecker>(
          state.logger, state.clock,
          [&delegate](BusinessTransactionContext& context) { delegate.dropBusinessTransaction(&context); })),
      slowTransactionChecker_(std::make_unique<SlowTransactionChecker>(state, delegate)) {
    // The found-new and refused limiters are added with the same channel, level and format that
    // their admit calls pass further down, so that the count of held-back repeats is written for
    // the line it belongs to. A change of level or text has to be made in both places.
    RepeatedLines& lines = state.overflowReporter->repeatedLines();
    lines.add(foundNewLines_, logger(), AGENT_CHANNEL, LogLevel::INFO, kFoundNew);
    lines.add(refusedLines_, logger(), AGENT_CHANNEL, LogLevel::INFO, kDropping);
    lines.add(snapshotOverflowHandler_.refusedSnapshotLines(), logger(), AGENT_CHANNEL, LogLevel::INFO,
              BusinessTransactionContext::kSkippingErrorSnapshot);
    lines.add(snapshotOverflowHandler_.transactionQuotaLines(), logger(), AGENT_CHANNEL, LogLevel::INFO,
              SnapshotInfo::kErrorSnapshotLimit);
    btPurgeChecker_->addLinesTo(lines);
}

BusinessTransactionRegistry::~BusinessTransactionRegistry() = default;

const AgentIdentity& BusinessTransactionRegistry::agentIdentity() const { return *agentState_.agentIdentity; }

metrics::MetricRegistry& BusinessTransactionRegistry::metricRegistry() const { return *agentState_.metricRegistry; }

TopSummaryStatsCollector& BusinessTransactionRegistry::topSummaryStatsCollector() const {
    return *agentState_.topSummaryStatsCollector;
}

BackendRegistry& BusinessTransactionRegistry::backendRegistry() const { return *agentState_.backendRegistry; }

// The order of the steps matters. The settings go in before a transaction is attached, the
// transaction is attached before start(), and the checkers get the context only once it has
// started, since the purge age runs from that hand-over. The header and the state move into the
// context in the first step, so everything later reads the header from there.
std::shared_ptr<BusinessTransactionContext> BusinessTransactionRegistry::startBusinessTransaction(
    const BtNameAndType& key, std::unique_ptr<CorrelationHeader> header, std::shared_ptr<AppAgentState> state,
    const std::string& threadName) {
    std::shared_ptr<BusinessTransactionContext> context =
        agentState_.businessTransactionFactory->createBusinessTransactionContext(std::move(header), std::move(state),
                                                                                 threadName);
    context->setRequestSettings(requestSettings());
    // The level is looked at once for the start's lines: every request passes here.
    const bool tracing = writesLevel(logger(), LogLevel::TRACE);
    if (tracing) {
        writeRequestLine(logger(), LogLevel::TRACE, kCreatedContext, addressOf(context.get()));
    }
    createBusinessTransaction(*context, key, tracing);
    context->start();
    // A transaction has no slow threshold until its configuration or first minute sets one: its
    // requests are not handed over then.
    if (context->getBtSlowThreshold() != 0) {
        slowTransactionChecker_->scheduleBTContext(context);
    }
    btPurgeChecker_->scheduleBTContext(context);
    return context;
}

// Most requests are originating: their header is empty (not even made yet), so the key names
// their transaction, one that needs registration, as needsRegistration would find; there is no
// caller to resolve, flag or chain, and no id of its own that the transaction would take.
void BusinessTransactionRegistry::createBusinessTransaction(BusinessTransactionContext& context,
                                                            const BtNameAndType& key, bool tracing) {
    if (!context.isOriginating()) {
        createContinuingBusinessTransaction(context, key);
        return;
    }
    if (tracing) {
        writeRequestLine(logger(), LogLevel::TRACE, kByKey, key);
    }
    // The empty list is the upstream chain, since there is no caller. A call with a header gets
    // its chain in setUpstreamCallChain instead.
    context.setBt(getOrCreateBusinessTransaction(key, true), {});
}

// A header's name and type win over the application's key; a header of this application and
// account with an id names the transaction by that id.
void BusinessTransactionRegistry::createContinuingBusinessTransaction(BusinessTransactionContext& context,
                                                                      const BtNameAndType& key) {
    const CorrelationHeader& header = std::as_const(context).correlationHeader();
    const std::int64_t headerId = header.getBTId();
    const BtNameAndType headerKey{header.getBTName(), header.getBTType()};
    const std::string upstreamAccountGuid = header.getSubHeader(CorrelationHeader::ACCOUNT_GUID);
    const bool doNotResolve = header.getDoNotSelfResolve();
    if (shouldSelfResolve(header)) {
        agentState_.selfResolutionManager->addIncomingBackendId(header.getSelfResolutionBackendId());
    }
    const bool registrationNeeded = needsRegistration(header);
    TransactionPtr transaction;
    // The id is used only when the header needs no registration and the id is at least 1. With own
    // application 7, a header of application 7 and this account with id 42 is looked up as 42;
    // with id 0 it is looked up by name, without asking for registration. A header of application
    // 9 with id 42 also goes by name, because 42 is a number of that other application.
    if (registrationNeeded || headerId < 1) {
        // Both parts must be there: a header with a name but no type falls back to the whole
        // application key and is not mixed with it.
        if (!headerKey.name.empty() && !headerKey.entryPointType.empty()) {
            VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE)
                << boost::format(kByHeaderName) % headerKey.name % headerKey.entryPointType;
            transaction = getOrCreateBusinessTransaction(headerKey, registrationNeeded);
        } else {
            VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kByKey) % key;
            transaction = getOrCreateBusinessTransaction(key, registrationNeeded);
        }
    } else {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kById) % headerId;
        transaction = getRegisteredBusinessTransaction(headerId);
    }
    setUpstreamCallChain(context, std::move(transaction), key, upstreamAccountGuid, doNotResolve);
}

// Tells whether a transaction found by name would have to be registered by this tier. It is false
// for a disabled header and for a caller in the same application and account, whose tier has dealt
// with registration already; it is true without a header and for a caller from elsewhere. The
// answer also decides whether the header's id may be used.
bool BusinessTransactionRegistry::needsRegistration(const CorrelationHeader& header) const {
    if (header.getSubHeaders().empty()) {
        return true;
    }
    if (header.isDisabled()) {
        return false;
    }
    const AgentIdentity& own = agentIdentity();
    const std::int64_t headerAppId = header.getAppId();
    if (headerAppId == own.applicationId) {
        // Application ids are compared first, and the account only when they are equal: the same
        // number under another account is another application. A header without an account counts
        // as this account's.
        const std::string& headerAccount = header.getSubHeader(CorrelationHeader::ACCOUNT_GUID);
        if (headerAccount.empty() || headerAccount == own.accountGUID.text()) {
            return false;
        }
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE)
            << boost::format(kFromAccount) % headerAccount % own.accountGUID.text();
        return true;
    }
    if (headerAppId > 0) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE)
            << boost::format(kFromApplication) % headerAppId % own.applicationId;
    }
    return true;
}

// Federation is resolved first and the flags are set next, because updateBtContextFlags reads
// context.federated and the chain's form depends on crossApp. The tracked metric is reported
// before setBt, as it still needs the transaction and the chain that setBt then takes over. No
// lock may be held on entry: updateBusinessTransaction takes mutex_ exclusively.
void BusinessTransactionRegistry::setUpstreamCallChain(BusinessTransactionContext& context, TransactionPtr transaction,
                                                       const BtNameAndType& key, const std::string& upstreamAccountGuid,
                                                       bool doNotResolve) {
    const CorrelationHeader& header = std::as_const(context).correlationHeader();
    const FederationManager::ExternalMetaData meta =
        resolveFederatedContext(header, upstreamAccountGuid, context, transaction, key);
    updateBtContextFlags(header, upstreamAccountGuid, context, key);
    std::vector<UpstreamCallChainLink> chain = createUpstreamIds(header, !context.crossApp && !context.federated);
    if (!chain.empty()) {
        addTrackedAppMetric(context, transaction, doNotResolve, meta, chain);
    }
    context.setBt(std::move(transaction), std::move(chain));
    // The local pointer was moved away in the line before, so the transaction is read back from
    // the context. updateDTO returns true when the transaction took an id from the header, and
    // only then does it have to change tables.
    const TransactionPtr& attached = context.businessTransaction();
    if (attached->updateDTO(std::as_const(context).correlationHeader())) {
        updateBusinessTransaction(attached);
    }
}

void BusinessTransactionRegistry::updateBtContextFlags(const CorrelationHeader& header,
                                                       const std::string& upstreamAccountGuid,
                                                       BusinessTransactionContext& context,
                                                       const BtNameAndType& key) const {
    if (header.getSubHeaders().empty()) {
        return;
    }
    const AgentIdentity& own = agentIdentity();
    // A header without an account is taken as a call from this account, the same rule as in
    // needsRegistration. The flag is only set here and not cleared, so a call from another account
    // leaves it as it was.
    if (upstreamAccountGuid.empty() || upstreamAccountGuid == own.accountGUID.text()) {
        context.sameAccount = true;
    }
    const std::int64_t headerAppId = header.getAppId();
    // With own application 7, a header of application 9 from this account gives crossApp and
    // stores the caller's transaction id. A federated call or one from another account gets
    // neither, but its application id is still noted below.
    if (context.sameAccount && !context.federated && headerAppId != own.applicationId) {
        context.crossApp = true;
        context.callerBtId = header.getBTId();
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kCrossApp) % key;
    }
    context.callerAppId = headerAppId;
}

// Oldest hop first. A call from another application or account keeps only its last hop,
// without destination.
std::vector<UpstreamCallChainLink> BusinessTransactionRegistry::createUpstreamIds(const CorrelationHeader& header,
                                                                                  bool sameApplication) const {
    std::vector<UpstreamCallChainLink> chain;
    if (header.getSubHeaders().empty()) {
        return chain;
    }
    const std::vector<ComponentLink>& links = header.getComponentLinks();
    // For hops 1 to 2 and 2 to 3 of another application, the chain is the single link from 2 with
    // an empty destination. Component 3 is left out because the id was given by the caller's side
    // and does not name a component here.
    if (!sameApplication) {
        if (!links.empty()) {
            const ComponentLink& last = links.back();
            chain.push_back({last.getFromComponent(), std::string(),
                             BackendRegistry::getExitTypeName(last.getExitType(), last.getExitSubtype()),
                             last.getThreadAddIds()});
        }
        return chain;
    }
    const bool threadHops = properties_.supportThreadAddIdChain();
    for (const ComponentLink& link : links) {
        // A link without a destination is a hop to another thread in the same component. For a
        // backend hop from 12 to 15 followed by a thread hop in 15, the chain has two links when
        // thread chaining is supported and only the first when it is not.
        if (!link.getToComponent().empty()) {
            chain.push_back({link.getFromComponent(), link.getToComponent(),
                             BackendRegistry::getExitTypeName(link.getExitType(), link.getExitSubtype()),
                             link.getThreadAddIds()});
        } else if (threadHops) {
            chain.push_back({link.getFromComponent(), std::string(), std::string(), link.getThreadAddIds()});
        }
    }
    return chain;
}

// The transaction has just taken the id its calling tier gave it: it counts among the
// registered ones from now on, so that its metrics are rolled up and later requests find it.
void BusinessTransactionRegistry::updateBusinessTransaction(const TransactionPtr& transaction) {
    const BtNameAndType key = transaction->key();
    const std::lock_guard<StripedSharedMutex> lock(mutex_);
    const auto found = discoveredTransactions_.find(key);
    // The pointers can be compared although the request's reference and the table's count
    // separately, because shared_ptr compares the stored address. A different or absent entry
    // means that the key no longer leads to this transaction, for example because another request
    // has moved it already, so the tables are left alone.
    if (found == discoveredTransactions_.end() || found->second != transaction) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kRegisteredWithoutId) % key.name;
        return;
    }
    // The registry keeps its own reference, not the request's: the request's counts on its
    // thread's stripe, which the registry's reference keeps.
    const TransactionPtr held = std::move(found->second);
    discoveredTransactions_.erase(found);
    // The threads' recent look-ups hold raw pointers to the table's own references, and the erase
    // has just destroyed one of them. Raising the count under the exclusive lock makes those
    // entries stop matching before a reader can get in again.
    ++tableChanges_;
    held->setState(BusinessTransaction::REGISTERED);
    // The id must be in place before the insertion, because the registered table is indexed by id
    // as well as by key. A remote transaction under the same id is replaced first, so that the id
    // does not stand for two transactions.
    const TransactionPtr replaced = replaceRemoteLocked(held->btId());
    if (!registeredTransactions_.insert(held).second) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kAlreadyRegistered) % key.name;
    }
}

BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::getOrCreateBusinessTransaction(
    const BtNameAndType& key, bool needsRegistration) {
    // Names within the limit, nearly all, are looked up without a copy of the key.
    std::optional<BtNameAndType> truncated;
    // The shortened name is used for look-up and creation alike, so two over-long names that
    // shorten to the same text share one transaction. The optional owns the shortened key and has
    // to live until the method returns, as validKey refers to it.
    if (key.name.size() > kMaxBTNameBytes) {
        truncated.emplace(BtNameAndType{getValidBTName(key.name, logger()), key.entryPointType});
    }
    const BtNameAndType& validKey = truncated ? *truncated : key;
    // Both look-ups hash the key alike: it is hashed once, and not at all when the thread found it lately.
    std::size_t hash = 0;
    {
        const StripedSharedLock lock(mutex_);
        if (TransactionPtr found = findLocked(validKey, hash)) {
            return found;
        }
    }
    // findLocked leaves the hash here on a miss, and a miss is the only way to this line. The
    // hashed key just refers to validKey and owns nothing, so it is good for the call only. The
    // unshortened key goes along for the log of dropped transactions.
    return getOrCreateExclusively(key, {validKey, hash}, needsRegistration);
}

// Apart from the shared look-up, which nearly every request ends with: its frame is this one's.
BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::getOrCreateExclusively(
    const BtNameAndType& key, const DiscoveredKey& hashedKey, bool needsRegistration) {
    const BtNameAndType& validKey = hashedKey.key();
    const std::lock_guard<StripedSharedMutex> lock(mutex_);
    // Between the release of the shared lock and this one, another thread may have created or
    // registered the same key, so both tables are searched again. Without that, two first requests
    // of one name would each try to create it. This search may also take over a known transaction,
    // which the shared one cannot since it changes tables.
    if (TransactionPtr registered = getRegisteredBusinessTransactionLocked(validKey, true)) {
        return registered;
    }
    // A transaction discovered earlier counts within the limit already; only new keys are refused.
    if (TransactionPtr discovered = findDiscoveredLocked(hashedKey)) {
        return discovered;
    }
    if (withinLimitLocked()) {
        return reportDiscoveredBusinessTransactionLocked(validKey, needsRegistration);
    }
    // The limiter holds back only these two lines. The dropped-transaction log and the overflow
    // counts below see each refusal, so their numbers stay complete when the agent log goes quiet.
    if (refusedLines_.admit(logger(), AGENT_CHANNEL, LogLevel::INFO, kDropping)) {
        writeRequestLine(logger(), LogLevel::INFO, kDropping, validKey.name);
        writeRequestLine(logger(), LogLevel::INFO, kRegistryLimitReached, properties_.getBusinessTransactionsLimit());
    }
    // The log gets the name as the application gave it, the handler the shortened one. The handler
    // calls back into defaultTransactionLocked, which works under the exclusive lock taken above.
    businessTransactionLogger_->logDroppedTransaction(key);
    return btOverflowHandler_.notifyOverflow(validKey);
}

// The registry's reference holds the references it hands out by stripe: every request takes one
// and lets it go, on whichever thread, and one count for all of them would be written by every
// thread that runs a request of the transaction. The transaction lives while any is held.
BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::makeTransaction(
    std::unique_ptr<BusinessTransaction::DTO> record, bool needsRegistration) const {
    auto transaction = std::make_shared<BusinessTransaction>(agentState_, std::move(record), needsRegistration);
    // The result is an aliasing pointer: it owns the striped references, which own the
    // transaction, but it points at the transaction itself. The transaction gets a plain pointer
    // back to them, because an owning one would close a cycle and neither would be freed.
    auto references = std::make_shared<const StripedReferences<BusinessTransaction>>(transaction);
    transaction->setThreadReferences(references.get());
    return TransactionPtr(std::move(references), transaction.get());
}

BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::threadReference(const TransactionPtr& held) {
    // Takes the registry's own reference and gives the request one counted on its thread's stripe.
    // Without striped references it falls back to a copy of the held pointer, which is just as
    // valid but shares one count.
    const StripedReferences<BusinessTransaction>* references = held->threadReferences();
    return references != nullptr ? references->reference() : held;
}

BusinessTransactionRegistry::DiscoveredKey BusinessTransactionRegistry::DiscoveredKey::copyOf(
    const BtNameAndType& key) {
    // The key is copied to the heap because a DiscoveredKey refers to its key by address. When the
    // copy is moved into the map only the owning pointer moves, so the address it refers to stays
    // good. A key that merely borrowed the caller's string would dangle once the request's call
    // returned.
    auto owned = std::make_unique<const BtNameAndType>(key);
    DiscoveredKey copy(*owned);
    copy.owned_ = std::move(owned);
    return copy;
}

BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::findRegisteredLocked(
    const BtNameAndType& key) const {
    return findRegisteredLocked(key, hash_value(key));
}

BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::findRegisteredLocked(const BtNameAndType& key,
                                                                                              std::size_t hash) const {
    const auto& byKey = registeredTransactions_.get<Key>();
    // The look-up passes its own hash function, which returns the hash computed earlier. It must
    // be the hash_value of this key, as the index stores it; any other value searches the wrong
    // bucket and misses a transaction that is there.
    const auto registered = byKey.find(
        BtNameAndTypeRef(key), [hash](const BtNameAndTypeRef&) { return hash; }, std::equal_to<BtNameAndTypeRef>());
    if (registered == byKey.end()) {
        return nullptr;
    }
    return foundRegisteredLocked(*registered, key);
}

BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::findDiscoveredLocked(
    const DiscoveredKey& key) const {
    const auto discovered = discoveredTransactions_.find(key);
    if (discovered == discoveredTransactions_.end()) {
        return nullptr;
    }
    return foundDiscoveredLocked(discovered->second, key.key());
}

BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::foundRegisteredLocked(
    const TransactionPtr& held, const BtNameAndType& key) const {
    // The level is tested before the id is read and the line is built, since this runs for nearly
    // each request that finds its transaction.
    if (writesLevel(logger(), LogLevel::DEBUG)) {
        writeRequestLine(logger(), LogLevel::DEBUG, kFoundRegistered, key.name, held->btId());
    }
    return threadReference(held);
}

BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::foundDiscoveredLocked(
    const TransactionPtr& held, const BtNameAndType& key) const {
    // A busy transaction that waits for registration would write this line for each request at
    // INFO level, so the limiter decides whether it is written. The reference is handed out either
    // way.
    if (foundNewLines_.admit(logger(), AGENT_CHANNEL, LogLevel::INFO, kFoundNew)) {
        writeRequestLine(logger(), LogLevel::INFO, kFoundNew, key);
    }
    return threadReference(held);
}

// The key's hash is left in hash when the thread's recent look-ups did not have it.
BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::findLocked(const BtNameAndType& key,
                                                                                    std::size_t& hash) const {
    RecentTransactions& recent = RecentTransactions::ofThisThread();
    const std::uint64_t pick = RecentTransaction::pickOf(key);
    // A hit needs the same key, this registry's number and an unchanged count of table changes,
    // and then skips both hashed searches. The kept pointer leads into a table, so the caller must
    // hold mutex_ at least shared from this test until the reference is copied. The hash is not
    // filled in on this path, as the caller does not need it after a hit.
    if (const RecentTransaction* found = recent.find(
            pick, number_, tableChanges_, [&key](const RecentTransaction& kept) { return kept.isOf(key); })) {
        return found->registered ? foundRegisteredLocked(*found->held, key) : foundDiscoveredLocked(*found->held, key);
    }
    const DiscoveredKey hashedKey(key);
    hash = hashedKey.hash();
    const auto& byKey = registeredTransactions_.get<Key>();
    const auto registered = byKey.find(
        BtNameAndTypeRef(key), [hash](const BtNameAndTypeRef&) { return hash; }, std::equal_to<BtNameAndTypeRef>());
    if (registered != byKey.end()) {
        // What is kept is the address of the table's own reference, not a further reference, so a
        // thread's memo does not keep a transaction alive. Only hits are kept: a key that was not
        // found is searched again next time.
        recent.keep(pick, number_, tableChanges_, {key, &*registered, true});
        return foundRegisteredLocked(*registered, key);
    }
    // Searched second, so a registered transaction wins over a discovered one with the same key.
    const auto discovered = discoveredTransactions_.find(hashedKey);
    if (discovered != discoveredTransactions_.end()) {
        recent.keep(pick, number_, tableChanges_, {key, &discovered->second, false});
        return foundDiscoveredLocked(discovered->second, key);
    }
    return nullptr;
}

// Only looks: it converts no known transaction and creates nothing, and gives null for an unknown
// key. The key is used as it is, without the shortening of getOrCreateBusinessTransaction, so an
// over-long name does not lead to the transaction stored under its shortened form.
BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::getBusinessTransaction(
    const BtNameAndType& key) const {
    const StripedSharedLock lock(mutex_);
    if (TransactionPtr registered = findRegisteredLocked(key)) {
        return registered;
    }
    const auto discovered = discoveredTransactions_.find(key);
    return discovered != discoveredTransactions_.end() ? discovered->second : nullptr;
}

// The default transaction counts only while it is not registered; the count follows the
// registered transactions themselves, so that a deleted default transaction counts no more.
std::uint64_t BusinessTransactionRegistry::limitCountLocked() const {
    std::uint64_t count = registeredTransactions_.size() + discoveredTransactions_.size();
    const BtNameAndType defaultKey{BusinessTransaction::getDefaultTransactionName(),
                                   agentState_.appAgentInfo.overflowEntryPointType.data()};
    // With 30 registered transactions, the default one among them, and 5 discovered ones, the
    // count is 34; without the default one registered it stays 35. It cannot fall below zero,
    // since the decrement needs that very entry in the sum.
    if (registeredTransactions_.get<Key>().count(defaultKey) != 0) {
        --count;
    }
    return count;
}

bool BusinessTransactionRegistry::withinLimitLocked() const {
    // Strictly less, because the answer is about room for one more: at a limit of 50, a count of
    // 49 lets a new transaction in and a count of 50 refuses it.
    return limitCountLocked() < properties_.getBusinessTransactionsLimit();
}

BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::getRegisteredBusinessTransactionLocked(
    const BtNameAndType& key, bool allowKnown) {
    if (TransactionPtr registered = findRegisteredLocked(key)) {
        return registered;
    }
    // A known transaction adds to the registered ones when it is converted, so it needs room
    // within the limit. The default transaction is exempt: it is asked for exactly when the limit
    // is reached, and the refused request would otherwise not get its registered form.
    if (allowKnown && (withinLimitLocked() || key.name == BusinessTransaction::getDefaultTransactionName())) {
        return convertKnownBusinessTransactionLocked(key);
    }
    return nullptr;
}

// Does not answer null for an unknown id: the last step gives a remote transaction or, when there
// are too many, the default one. The usual case ends under the shared lock; only an id not seen
// before goes on to the exclusive one.
BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::getRegisteredBusinessTransaction(
    std::int64_t id) {
    {
        const StripedSharedLock lock(mutex_);
        if (TransactionPtr registered = findRegisteredLocked(id)) {
            return registered;
        }
        if (TransactionPtr remote = findRemoteLocked(id)) {
            return remote;
        }
    }
    const std::lock_guard<StripedSharedMutex> lock(mutex_);
    // Repeated because another thread may have registered the id while no lock was held. The
    // remote table is searched again too, inside getOrRegisterRemoteTransactionLocked.
    if (TransactionPtr registered = findRegisteredLocked(id)) {
        return registered;
    }
    if (TransactionPtr known = convertKnownBusinessTransactionLocked(id)) {
        return known;
    }
    return getOrRegisterRemoteTransactionLocked(id);
}

BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::findRegisteredLocked(std::int64_t id) const {
    const auto& byId = registeredTransactions_.get<Id>();
    const auto registered = byId.find(id);
    if (registered == byId.end()) {
        return nullptr;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kFoundRegistered) % (*registered)->name() % id;
    return threadReference(*registered);
}

BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::findRemoteLocked(std::int64_t id) const {
    const auto remote = remoteTransactions_.find(id);
    if (remote == remoteTransactions_.end()) {
        return nullptr;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kRemoteFound) % id;
    return threadReference(remote->second);
}

BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::convertKnownBusinessTransactionLocked(
    const BtNameAndType& key) {
    auto& byKey = knownTransactions_.get<Key>();
    const auto found = byKey.find(key);
    if (found == byKey.end()) {
        return nullptr;
    }
    // The reference is copied before the erase, which destroys the table's element and could
    // otherwise free the transaction with it.
    TransactionPtr transaction = *found;
    byKey.erase(found);
    convertKnownBusinessTransactionLocked(transaction, transaction->btId(), key.name);
    return threadReference(transaction);
}

// Unlike the way by key, neither this method nor its caller tests the limit: an id that the
// calling tier already uses is taken over whatever the count is.
BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::convertKnownBusinessTransactionLocked(
    std::int64_t id) {
    auto& byId = knownTransactions_.get<Id>();
    const auto found = byId.find(id);
    if (found == byId.end()) {
        return nullptr;
    }
    TransactionPtr transaction = *found;
    byId.erase(found);
    convertKnownBusinessTransactionLocked(transaction, id, transaction->name());
    return threadReference(transaction);
}

void BusinessTransactionRegistry::convertKnownBusinessTransactionLocked(const TransactionPtr& transaction,
                                                                        std::int64_t id, const std::string& name) {
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << boost::format(kFoundPreRegistered) % name % id;
    transaction->setState(BusinessTransaction::REGISTERED);
    // A thread may remember a discovered transaction under this key, and the registered one now
    // comes before it. The raised count makes threads search the tables again. It rises even when
    // the insertion below is refused, which costs no more than one extra search per key.
    ++tableChanges_;
    if (!registeredTransactions_.insert(transaction).second) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kAlreadyRegistered) % name;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kConverted) % name % id;
}

// Tests no limit: its callers do.
BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::reportDiscoveredBusinessTransactionLocked(
    const BtNameAndType& key, bool needsRegistration) {
    // A key that the controller has blacklisted or marked as overflow gets no transaction of its
    // own, even with room left. It is counted like a refusal at the limit and its requests run as
    // the default transaction.
    if (isControllerOverflowTransactionLocked(key)) {
        return btOverflowHandler_.notifyOverflow(key);
    }
    // Needed for defaultTransactionLocked, which comes here without having searched the discovered
    // table. The default transaction is thus created once and found here on later refusals.
    if (TransactionPtr discovered = findDiscoveredLocked(key)) {
        return discovered;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << boost::format(kCreatedNew) % key;
    TransactionPtr transaction = makeTransaction(discoveredRecord(key), needsRegistration);
    // The map gets a copy that owns its key, as the one passed in belongs to the caller. The
    // registry's reference stays in the map, and the request gets one from the thread's stripe.
    discoveredTransactions_.emplace(DiscoveredKey::copyOf(key), transaction);
    ++tableChanges_;
    return threadReference(transaction);
}

bool BusinessTransactionRegistry::isControllerOverflowTransactionLocked(const BtNameAndType& key) const {
    // This test also ends a possible loop. A listed key leads to notifyOverflow, which asks for
    // the default transaction and may come back here with the default key; if that could count as
    // listed too, the calls would go round without end.
    if (key.name == BusinessTransaction::getDefaultTransactionName()) {
        return false;
    }
    if (blacklistedTransactions_.count(key) != 0) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kBlacklisted) % key;
        return true;
    }
    if (overflowTransactions_.count(key) != 0) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kRegistryOverflow) % key;
        return true;
    }
    return false;
}

// Reached once the limit has refused something, so it must work without room: the default name
// passes the limit test in the registered look-up, and the creation below tests none. A default
// transaction that exists in any of the tables searched is reused.
BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::defaultTransactionLocked(
    const BtNameAndType& defaultKey) {
    if (TransactionPtr registered = getRegisteredBusinessTransactionLocked(defaultKey, true)) {
        return registered;
    }
    return reportDiscoveredBusinessTransactionLocked(defaultKey, true);
}

// Never registered or offered for registration: the calling tier registered it. The ids come
// from callers' headers, so their number is capped like that of the discovered transactions;
// beyond it requests run as the default transaction.
BusinessTransactionRegistry::TransactionPtr BusinessTransactionRegistry::getOrRegisterRemoteTransactionLocked(
    std::int64_t id) {
    if (TransactionPtr remote = findRemoteLocked(id)) {
        return remote;
    }
    const std::uint64_t limit = properties_.getBusinessTransactionsLimit();
    // Only the remote table is measured here, apart from the registered and discovered ones. At a
    // limit of 200, the 201st new id gets the default transaction, while the 200 ids already held
    // were found above and keep their own.
    if (remoteTransactions_.size() >= limit) {
        // Written once for the registry's lifetime, since each further request with a new id would
        // come through here again.
        if (!remoteLimitLogged_) {
            remoteLimitLogged_ = true;
            VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kRemoteLimitReached) % limit;
        }
        return defaultTransactionLocked(
            {BusinessTransaction::getDefaultTransactionName(), agentState_.appAgentInfo.overflowEntryPointType.data()});
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << boost::format(kNewRemote) % id;
    TransactionPtr transaction = makeTransaction(remoteRecord(id), false);
    // A configuration for this id may have arrived before its first request. It is applied before
    // the transaction is put in the table, so no request runs under it unconfigured.
    const auto configuration = nonOriginatingBTConfigurations_.find(id);
    if (configuration != nonOriginatingBTConfigurations_.end()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kConfigForNewRemote) % id;
        applyNonOriginatingConfiguration(*transaction, configuration->second);
    }
    // The count of table changes stays as it is: the threads' recent look-ups cover only the
    // registered and discovered tables, and this map is searched by id under the lock.
    remoteTransactions_.emplace(id, transaction);
    return threadReference(transaction);
}

void BusinessTransactionRegistry::stopBusinessTransaction(BusinessTransactionContext& context) {
    if (writesLevel(logger(), LogLevel::TRACE)) {
        writeRequestLine(logger(), LogLevel::TRACE, kRegistryStopping,
                         addressOf(&std::as_const(context).correlationHeader()), addressOf(&context));
    }
    // The header is read under its own lock only for a context without transaction.
    if (context.businessTransaction() || context.copyCorrelationHeader().isDisabled()) {
        context.stop(stopReports());
        // Once the stop has completed, which may wait for the last exit call.
        agentState_.analyticsCollector->recordTransaction(context);
        return;
    }
    if (writesLevel(logger(), LogLevel::WARN)) {
        writeRequestLine(logger(), LogLevel::WARN, kWithoutTransaction, addressOf(&context));
    }
}

RequestSettings BusinessTransactionRegistry::requestSettings() const {
    // Read anew for each request, so a changed development mode or frame limit applies to requests
    // started afterwards and not to those already running.
    return {snapshotOverflowHandler_, devModeEnabled(), properties_.maxCallElementsPerSnapshot()};
}

// Holds references to this registry and its properties and owns nothing, so it is meant for the
// length of one stop call and must not be kept by the context.
StopReports BusinessTransactionRegistry::stopReports() const { return {*this, properties_}; }

void BusinessTransactionRegistry::createAsyncTierMetrics(std::int64_t addId) {
    {
        const StripedSharedLock lock(mutex_);
        // Tried under the shared lock first, because the entry nearly always exists after the
        // first use. The test is repeated under the exclusive lock, and an entry once made is not
        // replaced: reportTierMetrics goes on using its pointer after releasing the lock.
        if (asyncTierMetrics_.count(addId) != 0) {
            return;
        }
    }
    const std::lock_guard<StripedSharedMutex> lock(mutex_);
    if (asyncTierMetrics_.count(addId) == 0) {
        asyncTierMetrics_.emplace(
            addId, std::make_unique<metrics::TierMetrics>(*agentState_.metricRegistry, agentState_, addId));
    }
}

bool BusinessTransactionRegistry::hasUnRegisteredBusinessTransactions() const {
    const StripedSharedLock lock(mutex_);
    // A disabled agent answers false even when discovered transactions are waiting, so nothing is
    // asked to register them.
    return agentState_.enabled && !discoveredTransactions_.empty();
}

void BusinessTransactionRegistry::onHttpDataGathererConfig(
    const google::protobuf::RepeatedPtrField<com::orrisant::ee::dto::pb::HTTPRequestDataGathererConfig>& configs) {
    // The new map is filled before the lock is taken, and requests wait only for the swap. The old
    // configurations are left in this local, which was declared before the lock and is therefore
    // destroyed after its release.
    std::unordered_map<std::int64_t, std::shared_ptr<const HttpDataGathererConfig>> received;
    for (const auto& config : configs) {
        const std::int64_t id = config.parent().parent().parent().parent().id();
        // The first configuration for an id wins and later ones in the same message are passed
        // over.
        if (received.count(id) == 0) {
            received.emplace(id, std::make_shared<const HttpDataGathererConfig>(config));
        }
    }
    const std::lock_guard<StripedSharedMutex> lock(mutex_);
    httpDataGathererConfigs_.swap(received);
}

std::shared_ptr<const HttpDataGathererConfig> BusinessTransactionRegistry::findHttpDataGathererConfig(
    std::int64_t id) const {
    const StripedSharedLock lock(mutex_);
    const auto found = httpDataGathererConfigs_.find(id);
    // The returned pointer shares ownership, so a request can go on using its configuration after
    // a newer message has swapped the map.
    return found == httpDataGathererConfigs_.end() ? nullptr : found->second;
}

void BusinessTransactionRegistry::reportAppMetrics(std::int64_t timeTakenMillis, BusinessTransactionRuntime runtime,
                                                   std::int64_t errorCount, std::int64_t httpErrorCount) const {
    reportSummary(*appMetrics_, timeTakenMillis, runtime, errorCount, httpErrorCount);
}

void BusinessTransactionRegistry::reportSummaries(std::int64_t timeTakenMillis, BusinessTransactionRuntime runtime,
                                                  std::int64_t errorCount, std::int64_t httpErrorCount) const {
    reportAppMetrics(timeTakenMillis, runtime, errorCount, httpErrorCount);
    // The tier's own summary is made in the constructor, so it is used directly; nearly every
    // request stops through here, and neither report takes mutex_.
    reportTierMetrics(*tierMetrics_, timeTakenMillis, runtime, errorCount, httpErrorCount);
}

void BusinessTransactionRegistry::reportTierMetrics(std::int64_t timeTakenMillis, BusinessTransactionRuntime runtime,
                                                    std::int64_t errorCount, std::int64_t httpErrorCount,
                                                    std::int64_t addId) const {
    metrics::TierMetrics* tier = tierMetrics_.get();
    if (addId != kNoThreadAddId) {
        // Summaries live as long as the registry, so the one found stays valid without the lock.
        const StripedSharedLock lock(mutex_);
        // An id without a summary drops the report, as creating one needs the exclusive lock.
        // createAsyncTierMetrics must have run for the id before.
        const auto found = asyncTierMetrics_.find(addId);
        if (found == asyncTierMetrics_.end()) {
            return;
        }
        tier = found->second.get();
    }
    reportTierMetrics(*tier, timeTakenMillis, runtime, errorCount, httpErrorCount);
}

void BusinessTransactionRegistry::reportTierMetrics(metrics::TierMetrics& tierMetrics, std::int64_t timeTakenMillis,
                                                    BusinessTransactionRuntime runtime, std::int64_t errorCount,
                                                    std::int64_t httpErrorCount) const {
    reportSummary(tierMetrics, timeTakenMillis, runtime, errorCount, httpErrorCount);
}

// Gathers plain pointers to the containers that have data; the list owns none of them, so they are
// good only while the registry keeps their owners. Discovered transactions are left out: their
// metrics are collected once they are registered. Entries go in at the front, so those added last
// come first.
void BusinessTransactionRegistry::collectMetricContainers(std::list<metrics::MetricContainer*>& containers) const {
    const auto addWithData = [&containers](metrics::AppAgentMetrics& container) {
        if (!container.empty()) {
            containers.push_front(&container);
        }
    };
    updateDevMode();
    const StripedSharedLock lock(mutex_);
    addWithData(*appMetrics_);
    for (const auto& entry : crossAppMetrics_) {
        addWithData(*entry.second);
    }
    for (const auto& entry : crossAppBTInboundMetrics_) {
        addWithData(*entry.second);
    }
    addWithData(*tierMetrics_);
    for (const auto& entry : asyncTierMetrics_) {
        addWithData(*entry.second);
    }
    for (const auto& entry : tierIncomingExitCallMetrics_) {
        addWithData(*entry.second);
    }
    for (const TransactionPtr& transaction : registeredTransactions_) {
        transaction->collectMetricContainers(containers);
    }
    for (const auto& entry : remoteTransactions_) {
        entry.second->collectMetricContainers(containers);
    }
}

// Closes one minute for the transactions of all three tables searched by requests. The shared lock
// is enough, because the tables stay as they are and only the transactions' own state changes. For
// a registered transaction the thresholds come first, then the check for diagnostic sessions, and
// the end of the minute last.
void BusinessTransactionRegistry::aggregateRuntimeStatistics() {
    const StripedSharedLock lock(mutex_);
    const SnapshotManager& snapshots = *agentState_.snapshotManager;
    for (const TransactionPtr& transaction : registeredTransactions_) {
        transaction->calculateThresholds();
        SnapshotInfo& info = transaction->snapshotInfo();
        const std::vector<BusinessTransaction::DiagnosticSessionInfo> sessions =
            transaction->automaticDiagnosticSessionRequired(snapshots.minLoadForDiagnosticSessions(),
                                                            snapshots.slaViolationQuietMinutes);
        // The GUID is generated only when a session starts. If two conditions are met in the same
        // minute, two events go out with their own message and type, and both sessions are added
        // under the one GUID with their own status.
        if (!sessions.empty()) {
            // Every session a transaction starts in one minute shares one GUID.
            velanor::pb::Agent::DiagnosticSession session;
            session.set_btid(transaction->btId());
            session.set_sessionguid(agentState_.generateGuid());
            session.set_count(info.policy().OnSLAViolationSnapshotCollectionPerMinute());
            for (const BusinessTransaction::DiagnosticSessionInfo& started : sessions) {
                sendDiagnosticSessionStartedEvent(session.sessionguid(), started.message, started.type);
                info.addAutomaticSession(session, started.status);
            }
        }
        info.completedOneMinute();
    }
    // Remote and discovered transactions get thresholds and the end of the minute but no automatic
    // sessions, which are started for registered ones only.
    for (const auto& entry : remoteTransactions_) {
        entry.second->calculateThresholds();
        entry.second->snapshotInfo().completedOneMinute();
    }
    for (const auto& entry : discoveredTransactions_) {
        entry.second->calculateThresholds();
        entry.second->snapshotInfo().completedOneMinute();
    }
}

void BusinessTransactionRegistry::updatePeriodicSnapshotTimers() {
    const StripedSharedLock lock(mutex_);
    // Only registered transactions have their periodic timer advanced here; discovered and remote
    // ones are not visited.
    for (const TransactionPtr& transaction : registeredTransactions_) {
        transaction->snapshotInfo().updatePeriodicSnapshotTimer();
    }
}

// Covers registered and discovered transactions; the counts of remote ones are left as they are.
void BusinessTransactionRegistry::resetBusinessTransactionOccurrenceCounts() {
    const StripedSharedLock lock(mutex_);
    for (const TransactionPtr& transaction : registeredTransactions_) {
        transaction->resetOccurrenceCount();
    }
    for (const auto& entry : discoveredTransactions_) {
        entry.second->resetOccurrenceCount();
    }
}

void BusinessTransactionRegistry::populateProcessSnapshotBTCalls(
    google::protobuf::RepeatedPtrField<com::orrisant::ee::dto::pb::ProcessSnapshotBTCalls>& calls) {
    const StripedSharedLock lock(mutex_);
    for (const TransactionPtr& transaction : registeredTransactions_) {
        // Filled as a local first and added only when the transaction reports that it has data, so
        // the result contains no empty entries for idle transactions.
        com::orrisant::ee::dto::pb::ProcessSnapshotBTCalls entry;
        if (transaction->populateProcessSnapshotBTData(entry)) {
            *calls.Add() = std::move(entry);
        }
    }
}

}  // namespace agent
}  // namespace vln
