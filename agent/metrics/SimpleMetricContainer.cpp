/*
 * Passes the reports and rollups of one custom metric to a single definition, built from the
 * caller's rollup types and the registry's logger.
 */
#include "agent/metrics/SimpleMetricContainer.h"

#include "agent/metrics/MetricRegistry.h"

namespace vln {
namespace agent {
namespace metrics {

SimpleMetricContainer::SimpleMetricContainer(MetricTimeRollupType timeRollup, MetricClusterRollupType clusterRollup,
                                             MetricHoleHandlingType holeHandling, MetricAggregatorType aggregator,
                                             MetricRegistry& registry)
    : MetricContainer(registry), definition_(timeRollup, clusterRollup, holeHandling, aggregator, registry.logger()) {}

// Stays empty: registering here would come on top of the registration the registry makes when the
// metric is added.
void SimpleMetricContainer::registerMetrics() {}

void SimpleMetricContainer::unRegisterMetrics() {}

void SimpleMetricContainer::onRollup(velanor::pb::Agent::MetricDataRequest& request) {
    definition_.forceRollupMetric(request);
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
