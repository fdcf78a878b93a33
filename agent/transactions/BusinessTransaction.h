#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "DtoBase.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/metrics/BTMetricKey.h"
#include "agent/transactions/BtNameAndType.h"
#include "agent/transactions/BusinessTransactionRuntime.h"
#include "agent/transactions/TransactionThresholds.h"

namespace vln {
namespace agent {

class AgentState;
class Logger;

namespace metrics {
class BTMetrics;
class MetricContainer;
}  // namespace metrics

// One business transaction of an agent state: the controller's record of it (name, entry
// point type, id once registered), its registration state and configuration, the metric
// containers its requests report into (one per way of reaching it) and the response-time
// thresholds that classify them. Shared by the transaction registry and every running request
// of the transaction. No lock: its users hold the agent lock.
class BusinessTransaction {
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

    // Starts discovered, with no threshold set. The state must outlive the transaction.
    BusinessTransaction(const AgentState& state, std::unique_ptr<DTO> dto, bool registrationPending);
    BusinessTransaction(const BusinessTransaction&) = delete;
    BusinessTransaction& operator=(const BusinessTransaction&) = delete;
    ~BusinessTransaction();

    // The transaction that requests beyond the transaction limit run under.
    static const std::string& getDefaultTransactionName();

    const std::string& name() const { return dto_->internalname(); }
    const std::string& entryPointType() const { return dto_->entrypointtype(); }
    BtNameAndType key() const { return {name(), entryPointType()}; }
    // The controller's id; 0 while the record carries none.
    std::int64_t btId() const;
    // True once the record carries an id, 0 included.
    bool hasBtId() const;
    const DTO& dto() const { return *dto_; }

    TransactionState state() const { return state_; }
    void setState(TransactionState state) { state_ = state; }
    // The controller still has to be told about this transaction.
    bool registrationPending() const { return registrationPending_; }

    // Takes the controller's new record; a transaction that becomes registered registers the
    // metrics of all its containers.
    void onStateUpdate(std::unique_ptr<DTO> dto, TransactionState state);
    void updateDataGathererIds(const google::protobuf::RepeatedField<std::int64_t>& ids);
    const std::vector<std::int64_t>& dataGathererIds() const { return dataGathererIds_; }
    // Development mode is on when this agent's node is among the listed ones.
    void updateDevMode(const google::protobuf::RepeatedField<std::int64_t>& nodeIds, std::int64_t nodeId);
    bool isDevModeEnabled() const { return devMode_; }

    // Where a call continued from a federated account came from, as the controller registered
    // the calling component and application.
    void setExternalIds(std::int64_t componentId, std::int64_t applicationId);
    std::int64_t externalComponentId() const { return externalComponentId_; }
    std::int64_t externalApplicationId() const { return externalApplicationId_; }

    // The slow, very slow, stall and percentile parts of the controller's configuration.
    void updateThresholds(const com::orrisant::ee::dto::pb::BTRequestThresholds& thresholds);
    // The minute's update of the thresholds from the response times seen.
    void calculateThresholds();
    // One completed request, for the learned thresholds.
    void reportAverageAggregatorMetrics(std::int64_t timeTakenMillis);
    BusinessTransactionRuntime getTransactionRuntimeStatus(std::int64_t timeTakenMillis) const;
    const char* getTransactionRuntimeStatusText(std::int64_t timeTakenMillis) const;
    std::int64_t slowThreshold() const { return thresholds_.slowThreshold(); }

    // The container of one way of reaching the transaction, created on first use with the
    // percentiles currently configured.
    metrics::BTMetrics& getOrCreateBTMetrics(const BTMetricKey& key);
    // One completed request reached as the key says: a call, its runtime status and at most
    // one error. A request from another application or account also counts among the
    // transaction's requests of unspecified origin on the same thread.
    void reportMetrics(const BTMetricKey& key, std::int64_t timeTakenMillis, std::int64_t errorCount);
    // Puts every container holding data this minute at the front of the list.
    void collectMetricContainers(std::list<metrics::MetricContainer*>& containers) const;

    const AgentState& agentState() const { return agentState_; }
    Logger& logger() const { return logger_; }

private:
    Logger& logger_;
    const AgentState& agentState_;
    TransactionState state_ = DISCOVERED;
    std::unique_ptr<DTO> dto_;
    std::unordered_map<BTMetricKey, std::unique_ptr<metrics::BTMetrics>, BTMetricKeyHasher> btMetrics_;
    TransactionThresholds thresholds_;
    // The controller's latest percentile choice; none while it sent none.
    std::unique_ptr<com::orrisant::ee::dto::pb::PercentileConfiguration> percentileConfig_;
    bool registrationPending_;
    std::vector<std::int64_t> dataGathererIds_;
    bool devMode_ = false;
    std::int64_t externalComponentId_ = 0;
    std::int64_t externalApplicationId_ = 0;
};

}  // namespace agent
}  // namespace vln
