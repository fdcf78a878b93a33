/*
 * Fixes the four rollup settings of each metric kind in one place, so containers that count or
 * time calls in the same way build matching definitions from nothing but a logger.
 */
#include "agent/metrics/RollupKinds.h"

#include "agent/metrics/MetricTypes.h"

namespace vln {
namespace agent {
namespace metrics {

MetricDefinition perMinuteCountDefinition(const Logger& logger) {
    return MetricDefinition(MetricTimeRollupType::AVERAGE, MetricClusterRollupType::COLLECTIVE,
                            MetricHoleHandlingType::RATE_COUNTER, MetricAggregatorType::SUM, logger);
}

MetricDefinition responseTimeDefinition(const Logger& logger) {
    return MetricDefinition(MetricTimeRollupType::AVERAGE, MetricClusterRollupType::INDIVIDUAL,
                            MetricHoleHandlingType::REGULAR_COUNTER, MetricAggregatorType::AVERAGE, logger);
}

// Agrees with the per-minute count on cluster rollup and aggregation; only the time rollup and the
// hole handling differ, so the two are not interchangeable.
MetricDefinition callClassCountDefinition(const Logger& logger) {
    return MetricDefinition(MetricTimeRollupType::SUM, MetricClusterRollupType::COLLECTIVE,
                            MetricHoleHandlingType::REGULAR_COUNTER, MetricAggregatorType::SUM, logger);
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
