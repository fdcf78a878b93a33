#pragma once

#include <cstdint>
#include <string>

#include "AppAgentMetricData.pb.h"
#include "agent/metrics/BusinessTransactionRuntime.h"
#include "agent/metrics/MetricContainer.h"
#include "agent/metrics/MetricDefinition.h"

namespace vln {
namespace agent {
namespace metrics {

// The slow, very slow and stalled calls among a run of requests, counted to be reported at once.
struct RuntimeStatusCounts {
    std::int64_t slow = 0;
    std::int64_t verySlow = 0;
    std::int64_t stalls = 0;

    // NORMAL and unknown statuses count nothing.
    void add(BusinessTransactionRuntime status) {
        slow += status == BusinessTransactionRuntime::SLOW ? 1 : 0;
        verySlow += status == BusinessTransactionRuntime::VERY_SLOW ? 1 : 0;
        stalls += status == BusinessTransactionRuntime::STALL ? 1 : 0;
    }
};

// Counts of slow, very slow and stalled calls, under the path prefix of the container that
// owns them. It never registers by itself: its owner registers it with the owner's prefix.
// No lock of its own: the owner uses it only under the owner's report mutex.
class SlowMetrics : public MetricContainer {
public:
    explicit SlowMetrics(MetricRegistry& registry);
    // Forgets its metrics when registered.
    ~SlowMetrics() override;

    void registerMetrics() override;
    void unRegisterMetrics() override;
    void onRollup(velanor::pb::Agent::MetricDataRequest& request) override;

    // Takes the owner's prefix and registers once, when registration is allowed.
    void registerUnder(const std::string& prefix);
    // Forgets the metrics when registered, after which they may register again.
    void unRegisterIfRegistered();

    // NORMAL and unknown statuses count nothing.
    void reportRuntimeStatus(BusinessTransactionRuntime status);
    // As many reports of each status as counted.
    void reportRuntimeStatuses(const RuntimeStatusCounts& counts);
    // Reports made into the three counters since the last rollup.
    std::int64_t count() const;

private:
    std::string prefix_;
    MetricDefinition slowCalls_;
    MetricDefinition verySlowCalls_;
    MetricDefinition stallCount_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
