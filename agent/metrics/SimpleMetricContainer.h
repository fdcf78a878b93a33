#pragma once

#include <cstdint>

#include "agent/metrics/MetricContainer.h"
#include "agent/metrics/MetricDefinition.h"
#include "agent/metrics/MetricTypes.h"

namespace vln {
namespace agent {
namespace metrics {

// The container of one custom metric. The registry queues its metric when the metric is
// added and forgets it when it is removed, so the container itself never registers, and
// destroying it does not touch the registry.
class SimpleMetricContainer : public MetricContainer {
public:
    SimpleMetricContainer(MetricTimeRollupType timeRollup, MetricClusterRollupType clusterRollup,
                          MetricHoleHandlingType holeHandling, MetricAggregatorType aggregator,
                          MetricRegistry& registry);

    void report(std::int64_t value) { definition_.report(value); }
    void aggregatedReport(std::int64_t value, std::int64_t n) { definition_.aggregatedReport(value, n); }

    void registerMetrics() override;
    void unRegisterMetrics() override;
    // Always rolls up, so a registered metric sends its first minutes even without reports.
    void onRollup(velanor::pb::Agent::MetricDataRequest& request) override;

    MetricDefinition& definition() { return definition_; }

private:
    MetricDefinition definition_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
