#include "agent/transactions/BusinessTransaction.h"

#include <algorithm>
#include <utility>

#include "agent/core/AgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/metrics/BTMetrics.h"

namespace vln {
namespace agent {

namespace {

const std::string kDefaultTransactioName = "_VELANOR_DEFAULT_TX_";

const char* const kDevModeFor = "Dev mode for btID ";
const char* const kChangedFrom = " changed from ";
const char* const kTo = " to ";
const char* const kBt = "BT ";
const char* const kWillUseThresholds = " will use thresholds ";

// A request with errors counts as one error, however many it had.
void reportInto(metrics::BTMetrics& container, std::int64_t timeTakenMillis, BusinessTransactionRuntime status,
                std::int64_t errorCount) {
    container.reportCall(timeTakenMillis);
    container.reportRuntimeStatus(status);
    if (errorCount != 0) {
        container.reportErrors(1);
    }
}

}  // namespace

BusinessTransaction::BusinessTransaction(const AgentState& state, std::unique_ptr<DTO> dto, bool registrationPending)
    : logger_(state.logger),
      agentState_(state),
      dto_(std::move(dto)),
      thresholds_(state.logger),
      registrationPending_(registrationPending) {}

BusinessTransaction::~BusinessTransaction() = default;

const std::string& BusinessTransaction::getDefaultTransactionName() { return kDefaultTransactioName; }

// The id sits four record layers deep; a missing layer means no id.
bool BusinessTransaction::hasBtId() const {
    return dto_->has_parent() && dto_->parent().has_parent() && dto_->parent().parent().has_parent() &&
           dto_->parent().parent().parent().has_parent() && dto_->parent().parent().parent().parent().has_id();
}

std::int64_t BusinessTransaction::btId() const {
    return hasBtId() ? dto_->parent().parent().parent().parent().id() : 0;
}

void BusinessTransaction::onStateUpdate(std::unique_ptr<DTO> dto, TransactionState state) {
    dto_ = std::move(dto);
    state_ = state;
    if (state_ == REGISTERED) {
        for (const auto& entry : btMetrics_) {
            entry.second->onBTRegistered();
        }
    }
}

void BusinessTransaction::updateDataGathererIds(const google::protobuf::RepeatedField<std::int64_t>& ids) {
    dataGathererIds_.assign(ids.begin(), ids.end());
}

void BusinessTransaction::updateDevMode(const google::protobuf::RepeatedField<std::int64_t>& nodeIds,
                                        std::int64_t nodeId) {
    const bool enabled = std::find(nodeIds.begin(), nodeIds.end(), nodeId) != nodeIds.end();
    if (enabled == devMode_) {
        return;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE)
        << kDevModeFor << btId() << kChangedFrom << (devMode_ ? 1 : 0) << kTo << (enabled ? 1 : 0);
    devMode_ = enabled;
}

void BusinessTransaction::setExternalIds(std::int64_t componentId, std::int64_t applicationId) {
    externalComponentId_ = componentId;
    externalApplicationId_ = applicationId;
}

void BusinessTransaction::updateThresholds(const com::orrisant::ee::dto::pb::BTRequestThresholds& thresholds) {
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE)
        << kBt << name() << kWillUseThresholds << thresholds.ShortDebugString();
    thresholds_.update(thresholds);
    if (thresholds.has_percentileconfig()) {
        percentileConfig_ =
            std::make_unique<com::orrisant::ee::dto::pb::PercentileConfiguration>(thresholds.percentileconfig());
        for (const auto& entry : btMetrics_) {
            entry.second->updatePercentileConfig(*percentileConfig_);
        }
    }
}

void BusinessTransaction::calculateThresholds() { thresholds_.calculateThresholds(); }

void BusinessTransaction::reportAverageAggregatorMetrics(std::int64_t timeTakenMillis) {
    thresholds_.addSample(timeTakenMillis);
}

BusinessTransactionRuntime BusinessTransaction::getTransactionRuntimeStatus(std::int64_t timeTakenMillis) const {
    return thresholds_.runtimeStatus(timeTakenMillis);
}

const char* BusinessTransaction::getTransactionRuntimeStatusText(std::int64_t timeTakenMillis) const {
    return runtimeStatusText(getTransactionRuntimeStatus(timeTakenMillis));
}

metrics::BTMetrics& BusinessTransaction::getOrCreateBTMetrics(const BTMetricKey& key) {
    const auto found = btMetrics_.find(key);
    if (found != btMetrics_.end()) {
        return *found->second;
    }
    auto created = std::make_unique<metrics::BTMetrics>(*this, key);
    if (percentileConfig_) {
        created->updatePercentileConfig(*percentileConfig_);
    }
    metrics::BTMetrics& container = *btMetrics_.emplace(key, std::move(created)).first->second;
    if (state_ == REGISTERED) {
        container.onBTRegistered();
    }
    return container;
}

void BusinessTransaction::reportMetrics(const BTMetricKey& key, std::int64_t timeTakenMillis,
                                        std::int64_t errorCount) {
    const BusinessTransactionRuntime status = getTransactionRuntimeStatus(timeTakenMillis);
    reportInto(getOrCreateBTMetrics(key), timeTakenMillis, status, errorCount);
    if (key.isCrossApp || key.isFederated) {
        BTMetricKey unspecifiedOrigin;
        unspecifiedOrigin.threadAddId = key.threadAddId;
        reportInto(getOrCreateBTMetrics(unspecifiedOrigin), timeTakenMillis, status, errorCount);
    }
}

void BusinessTransaction::collectMetricContainers(std::list<metrics::MetricContainer*>& containers) const {
    for (const auto& entry : btMetrics_) {
        if (!entry.second->empty()) {
            containers.push_front(entry.second.get());
        }
    }
}

}  // namespace agent
}  // namespace vln
