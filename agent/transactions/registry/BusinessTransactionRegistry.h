#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <google/protobuf/repeated_field.h>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include "agent/backends/FederationManager.h"
#include "agent/concurrency/RelaxedValue.h"
#include "agent/concurrency/StripedSharedMutex.h"
#include "agent/core/Loggable.h"
#include "agent/core/RepeatedLineLimit.h"
#include "agent/metrics/BusinessTransactionRuntime.h"
#include "agent/metrics/CrossAppBTInboundMetricsKey.h"
#include "agent/metrics/CrossAppMetricsKey.h"
#include "agent/metrics/UpstreamCallChainLink.h"
#include "agent/transactions/BtNameAndType.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/HttpDataGathererConfig.h"
#include "agent/transactions/context/RequestHandover.h"
#include "agent/transactions/registry/BTPurgeChecker.h"
#include "agent/transactions/registry/BusinessTransactionRegistryProperties.h"

namespace velanor {
namespace pb {
namespace Agent {
class BTConfigurations;
class DiagnosticSession;
}  // namespace Agent
}  // namespace pb
}  // namespace velanor

namespace com {
namespace orrisant {
namespace ee {
namespace dto {
namespace pb {
class BTConfiguration;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace orrisant
}  // namespace com

namespace vln {
namespace agent {

struct AgentIdentity;
class AppAgentDelegate;
class AppAgentState;
class BackendRegistry;
class BTOverflowHandler;
class BusinessTransactionContext;
class BusinessTransactionLogger;
class CorrelationHeader;
class SlowTransactionChecker;
class SnapshotOverflowHandler;
class TopSummaryStatsCollector;

namespace metrics {
class AppMetrics;
class CrossAppBTInboundMetrics;
class CrossAppMetrics;
class MetricContainer;
class MetricRegistry;
class TierIncomingExitCallMetrics;
class TierMetrics;
}  // namespace metrics

// The business transactions of one application agent state. Every request passes through it:
// it has the request's context made, finds or creates the transaction the request belongs to
// (by the id or name of an incoming correlation header, else by the name and entry point type
// the application gave) within the transaction limit, links the context to it and hands the
// started context to the purge checker. It keeps the application and tier summaries of all
// transactions and lists every container at the metric rollup.
//
// Requests start and stop on application threads under the agent lock held shared, so the
// collections have a lock of their own: look-ups take it shared; creating, converting or
// inserting a transaction takes it exclusively and looks again. Every request looks up, so the
// lock is striped by thread; it prefers writers, so no path takes it shared while holding it. The overflow handler and
// the dropped-transaction log are used only with it held exclusively. Everything else that changes the collections
// (controller answers, the minute's actions) runs under the exclusive agent lock; the HTTP data-gatherer
// configurations, which contexts read, are also swapped under the lock held exclusively and read under it held shared.
// Transactions are shared with the contexts; removing one never ends a request. A context gets
// what it reads of the registry handed to it, at its making and at its stop; the containers it
// reports into at its stop are the registry's own, the keyed ones found under its lock.
class BusinessTransactionRegistry : private Loggable, public RequestContainers {
public:
    using TransactionPtr = std::shared_ptr<BusinessTransaction>;
    using PurgeChecker = BTPurgeChecker<BusinessTransactionContext>;

    // Index tags of the registered and known transactions.
    struct Id {};
    struct Key {};
    // A transaction's name and type as its record keeps them: every request of a registered
    // transaction finds it by its key, and a copy of the key per entry compared would cost two
    // texts, allocated when long.
    struct TransactionKey {
        using result_type = BtNameAndTypeRef;
        result_type operator()(const TransactionPtr& transaction) const {
            return {transaction->name(), transaction->entryPointType()};
        }
    };
    using TransactionSet = boost::multi_index_container<
        TransactionPtr,
        boost::multi_index::indexed_by<
            boost::multi_index::hashed_unique<
                boost::multi_index::tag<Id>,
                boost::multi_index::const_mem_fun<BusinessTransaction, std::int64_t, &BusinessTransaction::btId>>,
            boost::multi_index::hashed_unique<boost::multi_index::tag<Key>, TransactionKey, BtNameAndTypeHasher,
                                              std::equal_to<BtNameAndTypeRef>>>>;

    // A discovered transaction's key with its hash, so that a request hashes its key once for
    // both of its look-ups. An entry's key owns a copy of the texts; a look-up's refers to the
    // caller's key, which outlives it.
    class DiscoveredKey {
    public:
        struct Hasher {
            std::size_t operator()(const DiscoveredKey& key) const { return key.hash_; }
        };

        // A look-up's key; implicit, so that a key finds or erases its entry as it is.
        DiscoveredKey(const BtNameAndType& key) : DiscoveredKey(key, hash_value(key)) {}
        DiscoveredKey(const BtNameAndType& key, std::size_t hash) : key_(&key), hash_(hash) {}
        // An entry's key, holding its own copy of the texts.
        static DiscoveredKey copyOf(const BtNameAndType& key);

        const BtNameAndType& key() const { return *key_; }
        std::size_t hash() const { return hash_; }
        bool operator==(const DiscoveredKey& other) const { return hash_ == other.hash_ && *key_ == *other.key_; }

    private:
        std::unique_ptr<const BtNameAndType> owned_;
        const BtNameAndType* key_;
        std::size_t hash_;
    };

    // Registers the node properties and the transaction and snapshot overflow handlers with the
    // state. The state and the delegate outlive the registry.
    BusinessTransactionRegistry(const AppAgentState& state, const AppAgentDelegate& delegate);
    BusinessTransactionRegistry(const BusinessTransactionRegistry&) = delete;
    BusinessTransactionRegistry& operator=(const BusinessTransactionRegistry&) = delete;
    virtual ~BusinessTransactionRegistry();

    // Has the state's factory make the context of a request, gives it its transaction, starts
    // it and hands it to the purge checker. The header is parsed and valid; the context keeps
    // the reference to the state. Every thread counts references to the state and to the
    // transaction, so each request takes one of each and passes it on.
    std::shared_ptr<BusinessTransactionContext> startBusinessTransaction(const BtNameAndType& key,
                                                                         std::unique_ptr<CorrelationHeader> header,
                                                                         std::shared_ptr<AppAgentState> state,
                                                                         const std::string& threadName);
    // Stops the request; one still waiting for exit calls completes when it is stopped again.
    void stopBusinessTransaction(BusinessTransactionContext& context);
    // What a request is handed when it is made, read now.
    RequestSettings requestSettings() const;
    // What a request's stop reports into.
    StopReports stopReports() const;

    // The transaction of the key, created as discovered while the limit allows; beyond it the
    // default transaction, with the refusal logged and counted.
    TransactionPtr getOrCreateBusinessTransaction(const BtNameAndType& key, bool needsRegistration);
    // The registered transaction of an id a calling tier of this application gave, a known one
    // taken into use, else a remote one made for it. Never empty.
    TransactionPtr getRegisteredBusinessTransaction(std::int64_t id);
    // Registered or discovered; the name is not cut and nothing is created.
    TransactionPtr getBusinessTransaction(const BtNameAndType& key) const;

    // False only for a header of this application and account: its tier registers the
    // transaction.
    bool needsRegistration(const CorrelationHeader& header) const;
    // This tier tells the controller which backend the caller called: the header of this
    // account names a backend that is not resolved to this tier or application.
    bool shouldSelfResolve(const CorrelationHeader& header) const;
    // Makes sure the tier summary of an asynchronous thread task exists.
    void createAsyncTierMetrics(std::int64_t addId);
    // The agent is enabled and some transaction waits for the controller's answer.
    bool hasUnRegisteredBusinessTransactions() const;

    // ---- Registration with the controller and its configuration (exclusive agent lock) ----
    using DTOList = google::protobuf::RepeatedPtrField<BusinessTransaction::DTO>;
    using Configuration = com::orrisant::ee::dto::pb::BTConfiguration;

    // Appends a copy of each discovered transaction that waits for registration, with this
    // tier's id. They stay discovered, and are offered again, until an answer moves them.
    void registerTransactions(DTOList& transactionsToRegister) const;
    // The controller's answer: registered transactions take their ids, invalid ones are refused
    // for good, and the unregistered ones replace the keys refused at the controller's limit.
    void onTransactionsRegistered(const DTOList& registered, const DTOList& invalid, const DTOList& unregistered);

    // What a configuration answer changes in the transaction list, made ready before the agent
    // lock, which holds back every request's start, is taken: the transaction of each record
    // of the controller's list that the limit lets the apply keep, made without any lock. The
    // apply under the locks only files them and hands the transactions it replaces or removes
    // to this object, so that they, and the made ones it did not keep, are freed once this
    // object goes, after the locks are released. One object serves one answer.
    class ListUpdate {
    public:
        ListUpdate() = default;
        ListUpdate(ListUpdate&&) = default;
        ListUpdate& operator=(ListUpdate&&) = default;

    private:
        friend class BusinessTransactionRegistry;

        // The registry that made the transactions; none when nothing was made ready.
        const BusinessTransactionRegistry* registry_ = nullptr;
        // By the record's place in the list; empty for a record without name or type.
        std::vector<TransactionPtr> made_;
        TransactionSet replaced_;
        std::vector<TransactionPtr> removed_;
    };
    // Makes the known transactions of the controller's list, each as the apply would; needs no
    // lock, as the transactions are nobody's until they are filed.
    ListUpdate prepareListUpdate(const DTOList& transactions) const;
    // The transactions the controller knows for this tier replace the known ones. Those the
    // update does not hold ready are made here, under the locks.
    void onTransactionConfig(const DTOList& transactions, ListUpdate& update);
    // Removes the ids from the registered and known transactions; the keys refused at the
    // controller's limit are accepted again.
    void deleteBusinessTransactions(const google::protobuf::RepeatedField<std::int64_t>& ids, ListUpdate& update);
    // Keeps the first configuration of each id for later registrations and applies every one
    // to its registered or known transaction at once.
    void setBTConfigurations(const velanor::pb::Agent::BTConfigurations& configurations);
    // The same for transactions continued here from another tier: thresholds and data
    // gatherers only.
    void setNonOriginatingBTConfigurations(const velanor::pb::Agent::BTConfigurations& configurations);
    // True when the configuration switched the transaction's occurrence snapshots off.
    bool updateConfigForBT(BusinessTransaction& transaction, const Configuration& configuration) const;
    // The controller's on-demand diagnostic sessions, each started on its registered or known
    // transaction; sessions of other ids are ignored.
    using DiagnosticSessions = google::protobuf::RepeatedPtrField<velanor::pb::Agent::DiagnosticSession>;
    void setDiagnosticSnapshotsRequired(const DiagnosticSessions& sessions) const;
    // Announces an automatic diagnostic session; lost when the event window is full.
    void sendDiagnosticSessionStartedEvent(const std::string& guid, const std::string& summary,
                                           const std::string& subtype) const;
    // Development mode is on while the controller's instrumentation level is "DEVELOPMENT".
    void updateDevMode(const std::string& level);
    // Suspends development mode, with an event, once the application's calls this minute
    // exceed the threshold; the next level from the controller decides again.
    void updateDevMode() const;

    // ---- Calls into this tier from other applications and accounts ----
    // The container a request's start made for the key, null when it made none; it lives as
    // long as the registry.
    metrics::CrossAppMetrics* crossAppMetricsForInboundCalls(std::int64_t appId, const std::string& exitType) const;
    metrics::CrossAppBTInboundMetrics* crossAppBTInboundMetrics(std::int64_t appId, const std::string& component,
                                                                std::int64_t upstreamBtId, std::int64_t btId,
                                                                const std::string& exitType) const;
    // Each report does nothing when the request's start made no container for the key. One
    // request counts its call and at most one error; a batch counts callCount calls that each
    // took timeMillis, as the containers' aggregated reports count them, and every error.
    void reportCrossAppMetricsForInboundCalls(std::int64_t appId, const std::string& exitType,
                                              std::int64_t timeTakenMillis, std::int64_t errorCount) const override;
    void reportAggregatedCrossAppMetricsForInboundCalls(std::int64_t appId, const std::string& exitType,
                                                        std::int64_t timeMillis, std::int64_t callCount,
                                                        std::int64_t errorCount) const;
    void reportCrossAppBTMetricsForInboundCalls(std::int64_t appId, const std::string& component,
                                                std::int64_t upstreamBtId, std::int64_t btId,
                                                const std::string& exitType, std::int64_t timeTakenMillis,
                                                std::int64_t errorCount) const override;
    void reportAggregatedCrossAppBTMetricsForInboundCalls(std::int64_t appId, const std::string& component,
                                                          std::int64_t upstreamBtId, std::int64_t btId,
                                                          const std::string& exitType, std::int64_t timeMillis,
                                                          std::int64_t callCount, std::int64_t errorCount) const;
    void reportIncomingExitCallMetrics(std::int64_t upstreamId, const std::string& upstreamText,
                                       std::int64_t timeTakenMillis, BusinessTransactionRuntime runtime,
                                       std::int64_t errorCount, std::int64_t httpErrorCount) const override;
    // A batch has no runtime status; its errors and HTTP errors count each.
    void reportAggregatedIncomingExitCallMetrics(std::int64_t upstreamId, const std::string& upstreamText,
                                                 std::int64_t timeMillis, std::int64_t callCount,
                                                 std::int64_t errorCount, std::int64_t httpErrorCount) const;

    // Correlation headers are outside input: the containers they make the registry create are
    // capped, beyond which calls count only in the application, tier and transaction metrics.
    static constexpr std::size_t kMaxIncomingCallContainers = 200;

    // Replaces the HTTP data-gatherer configurations by the controller's; the first
    // configuration of an id wins.
    void onHttpDataGathererConfig(
        const google::protobuf::RepeatedPtrField<com::orrisant::ee::dto::pb::HTTPRequestDataGathererConfig>& configs);
    // The configuration of a data gatherer, null when the controller sent none; it stays valid
    // when the controller replaces the configurations.
    std::shared_ptr<const HttpDataGathererConfig> findHttpDataGathererConfig(std::int64_t id) const;

    // One finished request in the application summary: a call, its runtime status and at most
    // one error and one HTTP error.
    void reportAppMetrics(std::int64_t timeTakenMillis, BusinessTransactionRuntime runtime, std::int64_t errorCount,
                          std::int64_t httpErrorCount) const;
    // The same in the application summary and the tier's own.
    void reportSummaries(std::int64_t timeTakenMillis, BusinessTransactionRuntime runtime, std::int64_t errorCount,
                         std::int64_t httpErrorCount) const override;
    // The same in the tier summary of the thread (-1: the tier itself); nothing for a thread
    // task without a summary.
    void reportTierMetrics(std::int64_t timeTakenMillis, BusinessTransactionRuntime runtime, std::int64_t errorCount,
                           std::int64_t httpErrorCount, std::int64_t addId) const override;
    void reportTierMetrics(metrics::TierMetrics& tierMetrics, std::int64_t timeTakenMillis,
                           BusinessTransactionRuntime runtime, std::int64_t errorCount,
                           std::int64_t httpErrorCount) const;

    // Puts every container with data at the front of the list: the summaries, then the
    // containers of registered and remote transactions.
    void collectMetricContainers(std::list<metrics::MetricContainer*>& containers) const;
    // The minute's update of every registered, remote and discovered transaction's thresholds
    // and roll of its snapshot counters; a registered transaction whose last minute was slow or
    // failing enough starts an automatic diagnostic session, announced by an event.
    void aggregateRuntimeStatistics();
    // The minute's tick of every registered transaction's periodic snapshot count.
    void updatePeriodicSnapshotTimers();
    void resetBusinessTransactionOccurrenceCounts();
    // One entry per registered transaction that completed requests while the process snapshot
    // was being taken; their counts start again.
    void populateProcessSnapshotBTCalls(
        google::protobuf::RepeatedPtrField<com::orrisant::ee::dto::pb::ProcessSnapshotBTCalls>& calls);

    const BusinessTransactionRegistryProperties& properties() const { return properties_; }
    bool devModeEnabled() const { return devModeEnabled_.load(); }
    PurgeChecker& btPurgeChecker() const { return *btPurgeChecker_; }
    SlowTransactionChecker& slowTransactionChecker() const { return *slowTransactionChecker_; }
    SnapshotOverflowHandler& snapshotOverflowHandler() const { return snapshotOverflowHandler_; }
    const AppAgentState& appAgentState() const { return agentState_; }
    const AgentIdentity& agentIdentity() const;
    metrics::MetricRegistry& metricRegistry() const;
    TopSummaryStatsCollector& topSummaryStatsCollector() const;
    BackendRegistry& backendRegistry() const;

private:
    friend class BusinessTransactionRegistryTestPeer;

    // Tracing says whether the logger writes TRACE lines, as the start looked.
    void createBusinessTransaction(BusinessTransactionContext& context, const BtNameAndType& key, bool tracing);
    // The same for a request that continues a caller's header.
    void createContinuingBusinessTransaction(BusinessTransactionContext& context, const BtNameAndType& key);
    // The incoming-call containers, keyed by where the calls came from.
    struct TierIncomingExitCallMetricKey {
        std::int64_t upstreamId;
        std::string upstreamText;
        bool operator==(const TierIncomingExitCallMetricKey& other) const {
            return upstreamId == other.upstreamId && upstreamText == other.upstreamText;
        }
    };
    struct TierIncomingExitCallMetricKeyHasher {
        std::size_t operator()(const TierIncomingExitCallMetricKey& key) const;
    };
    template <class Key, class Container, class Hasher>
    using ContainerMap = std::unordered_map<Key, std::unique_ptr<Container>, Hasher>;

    // Passes the transaction on to the context of a request that continues its caller's header.
    void setUpstreamCallChain(BusinessTransactionContext& context, TransactionPtr transaction, const BtNameAndType& key,
                              const std::string& upstreamAccountGuid, bool doNotResolve);
    // The controller's ids of a federated caller, all 0 when the caller is not one, -1 for
    // those still to be registered; a resolved federated caller marks the context federated.
    FederationManager::ExternalMetaData resolveFederatedContext(const CorrelationHeader& header,
                                                                const std::string& upstreamAccountGuid,
                                                                BusinessTransactionContext& context,
                                                                const TransactionPtr& transaction,
                                                                const BtNameAndType& key) const;
    void addTrackedAppMetric(BusinessTransactionContext& context, const TransactionPtr& transaction, bool doNotResolve,
                             const FederationManager::ExternalMetaData& meta,
                             const std::vector<UpstreamCallChainLink>& chain);
    void createCrossAppMetricsForInboundCallsIfNeeded(std::int64_t appId, const std::string& exitType);
    void createCrossAppBTInboundMetricsIfNeeded(std::int64_t appId, const std::string& component,
                                                std::int64_t upstreamBtId, std::int64_t btId,
                                                const std::string& exitType);
    // Creates the container under the key unless it exists or the map is full (exclusive).
    template <class Map, class Create>
    void createWithinLimit(Map& map, const typename Map::key_type& key, const char* what, bool& limitLogged,
                           Create create);
    template <class Map>
    typename Map::mapped_type::element_type* findContainer(const Map& map, const typename Map::key_type& key) const;

    // Handlers of the controller's transaction records, each with its own copy and key (mutex_
    // held exclusively). Each says whether it switched a transaction's occurrence snapshots off,
    // and so does the walk for any of them; records without name or type are skipped.
    using RecordHandler = bool (BusinessTransactionRegistry::*)(std::unique_ptr<BusinessTransaction::DTO>,
                                                                const BtNameAndType&);
    bool foreachBTDTO(const DTOList& list, RecordHandler handler);
    bool onTransactionRegistered(std::unique_ptr<BusinessTransaction::DTO> record, const BtNameAndType& key);
    bool onTransactionInvalid(std::unique_ptr<BusinessTransaction::DTO> record, const BtNameAndType& key);
    bool onTransactionOverflow(std::unique_ptr<BusinessTransaction::DTO> record, const BtNameAndType& key);
    // Files a known transaction made from the controller's record, unless the record is of
    // another tier or has no valid id; its discovered and remote namesakes go to the update.
    void onTransactionKnown(const TransactionPtr& transaction, const BtNameAndType& key, ListUpdate& update);
    // The known transaction of a record, as nobody holds it yet.
    TransactionPtr makeKnownTransaction(const BusinessTransaction::DTO& record) const;
    // A continued transaction takes only the thresholds and data gatherers of its configuration.
    static void applyNonOriginatingConfiguration(BusinessTransaction& transaction, const Configuration& configuration);
    void updateBtContextFlags(const CorrelationHeader& header, const std::string& upstreamAccountGuid,
                              BusinessTransactionContext& context, const BtNameAndType& key) const;
    std::vector<UpstreamCallChainLink> createUpstreamIds(const CorrelationHeader& header, bool sameApplication) const;
    // A transaction that has just taken its id from a header leaves the discovered ones.
    void updateBusinessTransaction(const TransactionPtr& transaction);
    // The id names a transaction of this tier from now on: the remote transaction under it, if
    // any, leaves and gives its metric paths up (mutex_ exclusive). Returned to be freed.
    TransactionPtr replaceRemoteLocked(std::int64_t id);

    // The rest need mutex_ as said.
    // Transactions beyond the limit: registered plus discovered, less the default transaction
    // while it is registered (shared).
    std::uint64_t limitCountLocked() const;
    bool withinLimitLocked() const;
    // getOrCreateBusinessTransaction once the shared look-up found nothing: the key as the
    // application gave it, and as looked up, with its hash (takes mutex_ exclusively).
    TransactionPtr getOrCreateExclusively(const BtNameAndType& key, const DiscoveredKey& hashedKey,
                                          bool needsRegistration);
    // Registered by key, or a known one taken into use when allowed (exclusive).
    TransactionPtr getRegisteredBusinessTransactionLocked(const BtNameAndType& key, bool allowKnown);
    TransactionPtr convertKnownBusinessTransactionLocked(const BtNameAndType& key);
    TransactionPtr convertKnownBusinessTransactionLocked(std::int64_t id);
    void convertKnownBusinessTransactionLocked(const TransactionPtr& transaction, std::int64_t id,
                                               const std::string& name);
    TransactionPtr reportDiscoveredBusinessTransactionLocked(const BtNameAndType& key, bool needsRegistration);
    // The controller refused the key (shared).
    bool isControllerOverflowTransactionLocked(const BtNameAndType& key) const;
    TransactionPtr getOrRegisterRemoteTransactionLocked(std::int64_t id);
    // The default transaction of a refused request (exclusive).
    TransactionPtr defaultTransactionLocked(const BtNameAndType& defaultKey);
    // A new transaction as the registry keeps it: its reference holds the references handed to
    // requests.
    TransactionPtr makeTransaction(std::unique_ptr<BusinessTransaction::DTO> record, bool needsRegistration) const;
    // A reference for a request to a transaction the registry holds, counted on the calling
    // thread's stripe. The finds below return such references.
    static TransactionPtr threadReference(const TransactionPtr& held);
    // Registered by key, hashed by the caller (shared).
    TransactionPtr findRegisteredLocked(const BtNameAndType& key, std::size_t hash) const;
    TransactionPtr findRegisteredLocked(const BtNameAndType& key) const;
    // Registered, or remote, by id (shared).
    TransactionPtr findRegisteredLocked(std::int64_t id) const;
    TransactionPtr findRemoteLocked(std::int64_t id) const;
    // Discovered by key, as a request finds it (shared).
    TransactionPtr findDiscoveredLocked(const DiscoveredKey& key) const;
    // What the two finds above return for a reference their table holds, with their log lines;
    // the key is the one the request looked up (shared).
    TransactionPtr foundRegisteredLocked(const TransactionPtr& held, const BtNameAndType& key) const;
    TransactionPtr foundDiscoveredLocked(const TransactionPtr& held, const BtNameAndType& key) const;
    // Registered or discovered by key, first in what the thread found last (shared).
    TransactionPtr findLocked(const BtNameAndType& key, std::size_t& hash) const;

    const AppAgentState& agentState_;
    const BusinessTransactionRegistryProperties properties_;
    // Read by requests under the shared agent lock; the rollup suspends it under the exclusive one.
    mutable RelaxedValue<bool> devModeEnabled_{false};
    // Guards the registered, discovered, remote and known transactions, the refused keys, the
    // asynchronous tier and incoming-call containers, the per-transaction and data-gatherer
    // configurations and tableChanges_: shared to look up, exclusive to create, convert or insert.
    // Striped, as every request looks up; no path takes it shared while holding it.
    mutable StripedSharedMutex mutex_;
    // This registry among all that ever were, for the threads' recent look-ups (RecentTransactions).
    const std::uint64_t number_;
    // Counts every insertion into and removal from the registered and discovered tables, which
    // all happen under mutex_ or the agent lock held exclusively, so that a thread's recent
    // look-ups are used only while the references they point to are still in place.
    std::uint64_t tableChanges_ = 0;
    TransactionSet registeredTransactions_;
    // Hashed as BtNameAndTypeHasher hashes, so that they are sent for registration in the order
    // a map of the keys themselves would keep.
    std::unordered_map<DiscoveredKey, TransactionPtr, DiscoveredKey::Hasher> discoveredTransactions_;
    std::unordered_map<std::int64_t, TransactionPtr> remoteTransactions_;
    TransactionSet knownTransactions_;
    std::unordered_set<BtNameAndType, BtNameAndTypeHasher> blacklistedTransactions_;
    std::unordered_set<BtNameAndType, BtNameAndTypeHasher> overflowTransactions_;
    std::unordered_map<std::int64_t, std::shared_ptr<const HttpDataGathererConfig>> httpDataGathererConfigs_;
    // The controller's configurations by transaction id, the first of each id kept.
    std::unordered_map<std::int64_t, Configuration> btConfigurations_;
    std::unordered_map<std::int64_t, Configuration> nonOriginatingBTConfigurations_;
    const std::unique_ptr<metrics::AppMetrics> appMetrics_;
    const std::unique_ptr<metrics::TierMetrics> tierMetrics_;
    std::unordered_map<std::int64_t, std::unique_ptr<metrics::TierMetrics>> asyncTierMetrics_;
    ContainerMap<metrics::CrossAppMetricsKey, metrics::CrossAppMetrics, metrics::CrossAppMetricsKeyHasher>
        crossAppMetrics_;
    ContainerMap<metrics::CrossAppBTInboundMetricsKey, metrics::CrossAppBTInboundMetrics,
                 metrics::CrossAppBTInboundMetricsKeyHasher>
        crossAppBTInboundMetrics_;
    ContainerMap<TierIncomingExitCallMetricKey, metrics::TierIncomingExitCallMetrics,
                 TierIncomingExitCallMetricKeyHasher>
        tierIncomingExitCallMetrics_;
    // Whether each cap's WARN line has been written, so that a flood of headers writes it once.
    bool crossAppLimitLogged_ = false;
    bool crossAppBTLimitLogged_ = false;
    bool tierIncomingLimitLogged_ = false;
    bool remoteLimitLogged_ = false;
    const std::unique_ptr<BusinessTransactionLogger> businessTransactionLogger_;
    BTOverflowHandler& btOverflowHandler_;
    SnapshotOverflowHandler& snapshotOverflowHandler_;
    // Until the controller registers a discovered transaction, each of its requests finds it anew.
    mutable RepeatedLineLimit foundNewLines_;
    // Beyond the limit, each request of a new name is refused anew.
    mutable RepeatedLineLimit refusedLines_;
    // Outlives every context it holds, as it must: each context holds the state that owns this
    // registry.
    const std::unique_ptr<PurgeChecker> btPurgeChecker_;
    const std::unique_ptr<SlowTransactionChecker> slowTransactionChecker_;
};

// Containers live as long as the registry, so the one found stays valid without the lock.
// Defined here, with the class, so every caller instantiates it for itself.
template <class Map>
typename Map::mapped_type::element_type* BusinessTransactionRegistry::findContainer(
    const Map& map, const typename Map::key_type& key) const {
    const StripedSharedLock lock(mutex_);
    const auto found = map.find(key);
    return found == map.end() ? nullptr : found->second.get();
}

}  // namespace agent
}  // namespace vln
