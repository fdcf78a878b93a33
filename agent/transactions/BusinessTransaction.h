#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "DtoBase.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/backends/BackendCaller.h"
#include "agent/concurrency/Published.h"
#include "agent/concurrency/RelaxedCounter.h"
#include "agent/concurrency/RelaxedValue.h"
#include "agent/concurrency/StripedReferences.h"
#include "agent/concurrency/StripedSharedMutex.h"
#include "agent/core/SharedText.h"
#include "agent/metrics/BTMetricKey.h"
#include "agent/metrics/BusinessTransactionRuntime.h"
#include "agent/metrics/ExitCallCustomMetricCategory.h"
#include "agent/metrics/UpstreamCallChainLink.h"
#include "agent/snapshots/SnapshotInfo.h"
#include "agent/transactions/BtNameAndType.h"
#include "agent/transactions/TransactionThresholds.h"

namespace vln {
namespace agent {

class AgentState;
class Backend;
class BusinessTransactionContext;
class CorrelationHeader;
class ExitCall;
class Logger;

namespace metrics {
class BTMetrics;
class ExitCallMetrics;
class MetricContainer;
}  // namespace metrics

// One business transaction of an agent state: the controller's record of it (name, entry
// point type, id once registered), its registration state and configuration, the metric
// containers its requests report into (one per way of reaching it, and per called backend)
// and the response-time thresholds that classify them. Shared by the transaction registry and
// every running request of the transaction.
//
// Requests start, stop and call out under the agent lock held shared, so several threads use
// one transaction at once. The mutex guards the per-origin containers, the changes of the
// thresholds and the taking of an id from a header; the exit-call containers have a
// reader/writer lock of their own, which every exit call holds shared. A request's end takes
// no lock that all threads of the transaction share: the thresholds are published whole at
// each change, the learned thresholds' samples go to the thread's stripe, and the container
// of requests of no particular origin is published once; the id and the occurrence count are
// atomics too. Configuration and registration arrive under the exclusive agent lock. Neither
// lock is held while a backend is told about this transaction: the backend registry's guard
// comes first.
class BusinessTransaction final : public BackendCaller {
public:
    using DTO = com::orrisant::ee::dto::pb::BusinessTransaction;

    enum TransactionState {
        // Created by this agent, no controller id yet.
        DISCOVERED = 0,
        // The controller confirmed it and gave it an id.
        REGISTERED = 1,
        // Listed by the controller for this tier before any request used it.
        KNOWN = 2
    };

    // The exit-call container of one calling situation of a backend.
    struct BackendCallMetrics {
        metrics::ExitCallCustomMetricCategory category;
        std::vector<UpstreamCallChainLink> upstreamCallChain;
        // The chain is written into the container's metric path (the call did not come from
        // another application or account).
        bool withCallChain;
        std::int64_t threadAddId;
        std::unique_ptr<metrics::ExitCallMetrics> metrics;
    };

    // Starts discovered, with no threshold set. The state must outlive the transaction.
    BusinessTransaction(const AgentState& state, std::unique_ptr<DTO> dto, bool registrationPending);
    BusinessTransaction(const BusinessTransaction&) = delete;
    BusinessTransaction& operator=(const BusinessTransaction&) = delete;
    // Takes itself off the list of every backend it called.
    ~BusinessTransaction();

    // The transaction that requests beyond the transaction limit run under.
    static const std::string& getDefaultTransactionName();

    const std::string& name() const { return dto_->internalname(); }
    const std::string& entryPointType() const { return dto_->entrypointtype(); }
    BtNameAndType key() const { return {name(), entryPointType()}; }
    // The name and type as the record gives them, for the correlation header of every request
    // made before the transaction has an id, which keeps a reference instead of a copy.
    const SharedText& sharedName() const { return sharedName_; }
    const SharedText& sharedEntryPointType() const { return sharedEntryPointType_; }
    // The controller's id; 0 while the record carries none.
    std::int64_t btId() const { return id_.load(); }
    // True once the record carries an id, 0 included.
    bool hasBtId() const { return hasId_.load(); }
    // Read only where no request can change the record (exclusive agent lock).
    const DTO& dto() const { return *dto_; }

    TransactionState state() const { return state_.load(); }
    void setState(TransactionState state) { state_.store(state); }
    // The controller still has to be told about this transaction.
    bool registrationPending() const { return registrationPending_.load(); }

    // Takes the controller's new record; a transaction that becomes registered registers the
    // metrics of all its containers.
    void onStateUpdate(std::unique_ptr<DTO> dto, TransactionState state);
    // A transaction without id continuing a request of this application takes the id the
    // calling tier gave it, and no longer needs registering; true when it took one.
    bool updateDTO(const CorrelationHeader& header);
    // The registry has given this transaction's id to another one: every container, and every
    // one made later, gives its metric paths up to that transaction's, while the requests
    // holding this one end into it.
    void retireMetrics();
    void updateDataGathererIds(const google::protobuf::RepeatedField<std::int64_t>& ids);
    const std::vector<std::int64_t>& dataGathererIds() const { return dataGathererIds_; }
    // Development mode is on when this agent's node is among the listed ones.
    void updateDevMode(const google::protobuf::RepeatedField<std::int64_t>& nodeIds, std::int64_t nodeId);
    bool isDevModeEnabled() const { return devMode_; }

    // Where a call continued from a federated account came from, as the controller registered
    // the calling component and application. Requests set them as they start and read them as
    // they stop, from several threads under the shared agent lock, so they are atomics.
    void setExternalIds(std::int64_t componentId, std::int64_t applicationId);
    std::int64_t externalComponentId() const { return externalComponentId_.load(); }
    std::int64_t externalApplicationId() const { return externalApplicationId_.load(); }

    // Requests counted towards occurrence-based snapshots; the increment gives the new count.
    std::uint32_t incrementOccurrenceCount() { return occurrenceCount_.increment(); }
    std::uint32_t occurrenceCount() const { return occurrenceCount_.load(); }
    void resetOccurrenceCount() { occurrenceCount_.reset(); }
    // The transaction's snapshot policy, periodic and error-snapshot counts and diagnostic
    // session; it guards itself.
    SnapshotInfo& snapshotInfo() const { return *snapshotInfo_; }

    // An automatic diagnostic session one way of reaching the transaction calls for.
    struct DiagnosticSessionInfo {
        std::string status;
        // The event's text: the status after its fixed prefix.
        std::string message;
        // "SLOW_DIAGNOSTIC_SESSION" or "ERROR_DIAGNOSTIC_SESSION".
        std::string type;
    };
    // The minute's check of each container that saw at least the minimum load: a share of slow
    // or failed calls above the policy's threshold calls for a session, and starts the quiet
    // time that keeps the next one back.
    std::vector<DiagnosticSessionInfo> automaticDiagnosticSessionRequired(std::uint64_t minCallsPerMinute,
                                                                          std::int32_t quietMinutes) const;

    // The controller's snapshot policy for the transaction; true when it switches occurrence
    // snapshots off, which restarts the occurrence counts.
    bool updateSnapshotPolicy(const com::orrisant::ee::dto::pb::SnapshotCollectionPolicy& policy);
    // The slow, very slow, stall and percentile parts of the controller's configuration.
    void updateThresholds(const com::orrisant::ee::dto::pb::BTRequestThresholds& thresholds);
    // The minute's update of the thresholds from the response times seen.
    void calculateThresholds();
    // One completed request, for the learned thresholds; its runtime status.
    BusinessTransactionRuntime reportAverageAggregatorMetrics(std::int64_t timeTakenMillis);
    // A request completed while a process snapshot was being taken.
    void countProcessSnapshotCall(std::int64_t timeTakenMillis);
    // The requests counted since the last call: false, with nothing filled, when there were none.
    // Both counts start again from 0.
    bool populateProcessSnapshotBTData(com::orrisant::ee::dto::pb::ProcessSnapshotBTCalls& calls);
    BusinessTransactionRuntime getTransactionRuntimeStatus(std::int64_t timeTakenMillis) const;
    const char* getTransactionRuntimeStatusText(std::int64_t timeTakenMillis) const;
    // The mean response time of the current minute's requests; 0 without any.
    double averageResponseTime() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return thresholds_.average();
    }
    std::int64_t slowThreshold() const { return thresholds_.slowThreshold(); }

    // At most this many ways of reaching the transaction have containers of their own.
    static constexpr std::size_t kMaxBTMetricKeys = 100;

    // The container of one way of reaching the transaction, created on first use with the
    // percentiles currently configured. Containers live as long as the transaction: none is
    // ever removed or replaced.
    metrics::BTMetrics& getOrCreateBTMetrics(const BTMetricKey& key);
    // One completed request reached as the key says: a call, its runtime status and at most
    // one error. A request from another application or account also counts among the
    // transaction's requests of unspecified origin on the same thread.
    void reportMetrics(const BTMetricKey& key, std::int64_t timeTakenMillis, std::int64_t errorCount);
    // The same for the request of the context, on the thread of the add id (kNoThreadAddId: its own),
    // with the runtime status its stop found already.
    void reportMetrics(const BusinessTransactionContext& context, std::int64_t timeTakenMillis,
                       BusinessTransactionRuntime status, std::int64_t errorCount, std::int64_t threadAddId);
    // Requests of the context's origin reported at once: callCount calls that each took
    // timeMillis, as the containers' aggregated reports count them, and all their errors.
    void reportAggregatedMetrics(const BusinessTransactionContext& context, std::int64_t callCount,
                                 std::int64_t timeMillis, std::int64_t errorCount);

    // Makes sure the containers exist for a call of the context to the backend: one without
    // category for the calling situation, and one of the category when the backend has its id.
    void addBackendCall(Backend& backend, metrics::ExitCallCustomMetricCategory category,
                        const BusinessTransactionContext& context, std::int64_t threadAddId);
    // The same for a started exit call with its backend.
    void addBackendCall(const ExitCall& exitCall, const BusinessTransactionContext& context);
    // At most this many upstream chains, which come from callers' headers, have exit-call
    // containers of their own; calls of further chains count in the containers without one.
    static constexpr std::size_t kMaxExitCallChains = 100;
    // One finished exit call of a request reached through the chain, on the thread of the add
    // id: a call, and an error when it failed, in the containers of its calling situation.
    void reportExitCall(const Backend& backend, const std::vector<UpstreamCallChainLink>& upstreamCallChain,
                        std::int64_t threadAddId, metrics::ExitCallCustomMetricCategory category,
                        std::int64_t timeTakenMillis, bool isError) const;
    // Visits the containers kept under the backend's address, with the exit-call lock held
    // shared: the visitor must not call back into this transaction. The address alone is
    // looked up, so a backend that is gone may be asked about.
    void exitCallMetrics(const Backend* backend, const std::function<void(const BackendCallMetrics&)>& visit) const;

    void onBackendRegistered(const Backend& backend) override;
    void resetBackendCallMetrics(const Backend& backend) override;
    void removeBackendCall(const Backend& backend) override;

    // Puts every container holding data this minute at the front of the list: the per-origin
    // containers, then the exit-call ones.
    void collectMetricContainers(std::list<metrics::MetricContainer*>& containers) const;

    const AgentState& agentState() const { return agentState_; }
    Logger& logger() const { return logger_; }

    // The references the registry hands to requests, counted by stripe of threads (see
    // BusinessTransactionRegistry::makeTransaction); null for a transaction made without them.
    // Read only by the registry, for a transaction it holds.
    void setThreadReferences(const StripedReferences<BusinessTransaction>* references) {
        threadReferences_ = references;
    }
    const StripedReferences<BusinessTransaction>* threadReferences() const { return threadReferences_; }

private:
    // Reads the id from the record into the fields read without the mutex.
    void publishId();
    // With mutex_ held.
    metrics::BTMetrics& getOrCreateBTMetricsLocked(const BTMetricKey& key);
    // getOrCreateBTMetrics of the key of no origin, without comparing keys once it exists.
    metrics::BTMetrics& withoutOriginMetrics();
    // reportMetrics of the key with the runtime status already found.
    void reportMetrics(const BTMetricKey& key, std::int64_t timeTakenMillis, BusinessTransactionRuntime status,
                       std::int64_t errorCount);
    // Whether the chain has exit-call containers of its own, admitting it while the cap allows.
    // With exitCallsMutex_ held exclusively; hasExitCallChainLocked with it held either way.
    bool admitExitCallChainLocked(const std::vector<UpstreamCallChainLink>& upstreamCallChain);
    bool hasExitCallChainLocked(const std::vector<UpstreamCallChainLink>& upstreamCallChain) const;
    // Whether the calling situation has its container of the category already.
    bool hasBackendCallMetrics(const Backend& backend, metrics::ExitCallCustomMetricCategory category,
                               const std::vector<UpstreamCallChainLink>& upstreamCallChain, bool withCallChain,
                               std::int64_t threadAddId) const;
    std::unique_ptr<metrics::ExitCallMetrics> makeExitCallMetrics(const Backend& backend,
                                                                  const BackendCallMetrics& situation) const;
    // The backend of a starting exit call as read under the backend registry's lock: an
    // association on another thread may name it meanwhile.
    struct CalledBackend {
        Backend& backend;
        bool hasBackendId;
        std::string displayName;
    };
    void addBackendCall(const CalledBackend& called, metrics::ExitCallCustomMetricCategory category,
                        const std::vector<UpstreamCallChainLink>& upstreamCallChain, bool withCallChain,
                        std::int64_t threadAddId);

    Logger& logger_;
    const AgentState& agentState_;
    Published<TransactionState> state_{DISCOVERED};
    std::unique_ptr<DTO> dto_;
    // The record's name and type, replaced with it.
    SharedText sharedName_;
    SharedText sharedEntryPointType_;
    // The record's id, published by publishId for the readers that take no lock; hasId_ is
    // stored after it.
    Published<std::int64_t> id_;
    Published<bool> hasId_;
    // Guards btMetrics_, the changes of the thresholds, the minute's fold of the samples and the
    // process-snapshot counts; a finished request takes none of it. Never held while a backend is
    // told about its callers.
    mutable std::mutex mutex_;
    std::unordered_map<BTMetricKey, std::unique_ptr<metrics::BTMetrics>, BTMetricKeyHasher> btMetrics_;
    // Guards exitCallMetrics_ and exitCallChains_: shared to find and report, exclusive to
    // create, replace or remove containers. Never held together with mutex_.
    mutable StripedSharedMutex exitCallsMutex_;
    std::unordered_multimap<const Backend*, BackendCallMetrics> exitCallMetrics_;
    // The non-empty upstream chains admitted to exit-call containers, at most kMaxExitCallChains.
    std::vector<std::vector<UpstreamCallChainLink>> exitCallChains_;
    // Changed under mutex_; classification and samples need no lock.
    TransactionThresholds thresholds_;
    // The container of btMetrics_ for the key of no origin once it exists: nearly every request
    // reports into it, and would otherwise queue on mutex_ to find it.
    Published<metrics::BTMetrics*> withoutOriginMetrics_;
    // The controller's latest percentile choice; none while it sent none.
    std::unique_ptr<com::orrisant::ee::dto::pb::PercentileConfiguration> percentileConfig_;
    RelaxedCounter<std::uint32_t> occurrenceCount_;
    // Guarded by mutex_, taken for them only while a process snapshot is being taken.
    std::int64_t processSnapshotCalls_ = 0;
    std::int64_t processSnapshotTotalMillis_ = 0;
    const std::unique_ptr<SnapshotInfo> snapshotInfo_;
    Published<bool> registrationPending_;
    std::vector<std::int64_t> dataGathererIds_;
    bool devMode_ = false;
    RelaxedValue<std::int64_t> externalComponentId_;
    RelaxedValue<std::int64_t> externalApplicationId_;
    // Set once by retireMetrics, before it walks the containers; a container made after that
    // walk is retired at birth (read under the lock its map is changed under).
    RelaxedValue<bool> retired_{false};
    const StripedReferences<BusinessTransaction>* threadReferences_ = nullptr;
};

}  // namespace agent
}  // namespace vln
