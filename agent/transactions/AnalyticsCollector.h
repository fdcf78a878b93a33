#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "agent/core/Loggable.h"
#include "agent/transactions/AnalyticsCollectorInterface.h"
#include "agent/transactions/HttpDataGathererConfig.h"
#include "agent/transactions/RequestDataFunction.h"

namespace com {
namespace orrisant {
namespace ee {
namespace dto {
namespace pb {
class AnalyticsDynamicServiceConfig;
class HTTPRequestDataGathererConfig;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace orrisant
}  // namespace com

namespace vln {
namespace agent {

class AppAgentState;
class BusinessTransactionContext;

// The time stamp of a record: UTC in ISO 8601 extended form, with six digits of microseconds
// only when there are any, and "Z".
std::string analyticsTimestamp(std::int64_t microsSinceEpoch);

// The analytics records of one application agent state: which transactions are recorded (the
// controller's switch or the SDK configuration's, an analytics endpoint, and the controller's
// list of transactions), what HTTP data their records carry, and the records waiting for the
// next upload.
//
// The configuration changes only under the exclusive agent lock and is read under it held
// shared. Records are added by the thread that ends a transaction, several at once under the
// shared agent lock, so the buffer has a mutex of its own (a leaf: nothing else is locked
// while it is held).
class AnalyticsCollector : private Loggable {
public:
    using HttpData = AnalyticsCollectorInterface::HttpData;
    using HttpDataConfig = HttpDataGathererConfig;

    explicit AnalyticsCollector(const AppAgentState& state);
    AnalyticsCollector(const AnalyticsCollector&) = delete;
    AnalyticsCollector& operator=(const AnalyticsCollector&) = delete;

    void onAnalyticsDynamicServiceConfig(const com::orrisant::ee::dto::pb::AnalyticsDynamicServiceConfig& config);
    // Replaces the transactions that are recorded.
    void onAnalyticsTransactionConfig(const google::protobuf::RepeatedField<google::protobuf::int64>& btIds);
    // Replaces the HTTP data gathered for records; the first configuration of an id wins.
    void onAnalyticsHttpConfig(
        const google::protobuf::RepeatedPtrField<com::orrisant::ee::dto::pb::HTTPRequestDataGathererConfig>& configs);

    // The controller's switch or the configuration's.
    bool isEnabled() const;
    bool isBtAnalyticsEnabled(std::int64_t btId) const;
    // The values the transaction's data gatherers ask for, in the order of their ids.
    HttpData parseHttpRequestData(const std::vector<std::int64_t>& dataGathererIds,
                                  const RequestDataFunction& lookup) const;

    // Records a stopped request once, when its transaction is recorded. Inline: every request
    // asks, and while the records are switched off the answer is no at once.
    void recordTransaction(BusinessTransactionContext& context) {
        if (records_.isEnabled()) {
            recordEnabledTransaction(context);
        }
    }
    bool hasRecords() const;
    // The waiting records as one JSON array; out is left alone without any.
    void reportTransactions(std::string& out);

private:
    // recordTransaction while the records are switched on.
    void recordEnabledTransaction(BusinessTransactionContext& context);

    const AppAgentState& state_;
    // Guards the records waiting for upload and their byte count: added by the thread that ends a
    // transaction under the shared agent lock, drained by "sendAnalyticsData"; a leaf.
    mutable std::mutex recordsMutex_;
    // Guarded by recordsMutex_ but for its switches, which change under the exclusive agent lock.
    AnalyticsCollectorInterface records_;
    std::unordered_set<std::int64_t> analyticsEnabledBtIds_;
    std::unordered_map<std::int64_t, HttpDataConfig> httpDataConfigs_;
};

}  // namespace agent
}  // namespace vln
