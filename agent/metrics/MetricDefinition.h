#pragma once

#include <cstdint>
#include <memory>

#include "AppAgentMetricData.pb.h"
#include "Metrics.pb.h"
#include "agent/core/Logger.h"
#include "agent/metrics/Metric.h"
#include "agent/metrics/MetricTypes.h"

namespace vln {
namespace agent {

class ExtendedPSquareAccumulator;

namespace metrics {

// One metric of a container: owns the metric, whose kind follows from the aggregator, and
// the rollup types under which it registers with the controller. Moving a definition keeps
// its metric at the same address, so the registry's pointers to it stay valid.
class MetricDefinition {
public:
    // An aggregator without a kind of its own logs an error and gives an average metric.
    MetricDefinition(MetricTimeRollupType timeRollup, MetricClusterRollupType clusterRollup,
                     MetricHoleHandlingType holeHandling, MetricAggregatorType aggregator, const Logger& logger);
    // A metric for the percentile at this position of the shared estimator's list.
    MetricDefinition(MetricTimeRollupType timeRollup, MetricClusterRollupType clusterRollup,
                     MetricHoleHandlingType holeHandling, const ExtendedPSquareAccumulator& accumulator,
                     unsigned short index, const Logger& logger);
    MetricDefinition(MetricDefinition&&) = default;
    MetricDefinition& operator=(MetricDefinition&&) = delete;
    MetricDefinition(const MetricDefinition&) = delete;
    MetricDefinition& operator=(const MetricDefinition&) = delete;
    ~MetricDefinition();

    // Writes the rollup texts; the metric path is the registry's to set.
    void populateMetricIdentifier(com::orrisant::ee::dto::pb::RawMetricIdentifier& identifier) const;

    void report(std::int64_t value) { metric_->report(value); }
    void aggregatedReport(std::int64_t value, std::int64_t n) { metric_->aggregatedReport(value, n); }
    void reportValues(const ReportedValues& values) { metric_->reportValues(values); }

    // Rolls up only a metric that holds data.
    void rollupMetric(velanor::pb::Agent::MetricDataRequest& request);
    // Rolls up whatever the metric holds.
    void forceRollupMetric(velanor::pb::Agent::MetricDataRequest& request);

    Metric& metric() { return *metric_; }
    const Metric& metric() const { return *metric_; }

    MetricTimeRollupType timeRollupType() const { return timeRollupType_; }
    MetricClusterRollupType clusterRollupType() const { return clusterRollupType_; }
    MetricHoleHandlingType holeHandlingType() const { return holeHandlingType_; }

private:
    const Logger& logger_;
    MetricTimeRollupType timeRollupType_;
    MetricClusterRollupType clusterRollupType_;
    MetricHoleHandlingType holeHandlingType_;
    std::unique_ptr<Metric> metric_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
