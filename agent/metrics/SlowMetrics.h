#pragma once

#include <cstdint>
#include <string>

#include "AppAgentMetricData.pb.h"
#include "agent/transactions/BusinessTransactionRuntime.h"
#include "agent/metrics/MetricContainer.h"
#include "agent/metrics/MetricDefinition.h"

namespace vln {
namespace agent {
namespace metrics {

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
