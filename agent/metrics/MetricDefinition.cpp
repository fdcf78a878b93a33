/*
 * Picks the kind of metric for an aggregator, owns it, and translates the rollup types into the
 * texts the controller is sent. Reports and rollups pass through to the owned metric; the two
 * rollup calls differ in whether an empty metric is passed on at all.
 */
#include "agent/metrics/MetricDefinition.h"

#include <string>

#include "agent/core/LoggerAdapter.h"
#include "agent/metrics/AverageMetric.h"
#include "agent/metrics/PercentileMetric.h"
#include "agent/metrics/SumMetric.h"

namespace vln {
namespace agent {
namespace metrics {

namespace {

const std::string kAverage = "AVERAGE";
const std::string kCollective = "COLLECTIVE";
const std::string kIndividual = "INDIVIDUAL";
const std::string kRateCounter = "RATE_COUNTER";
const std::string kRegularCounter = "REGULAR_COUNTER";
const std::string kSum = "SUM";

const std::string kSumMetricName = "Sum";
const std::string kAverageMetricName = "Average";
const std::string kInvalidAverageMetricName = "(Invalid)Average";
const std::string kPercentileMetricName = "Percentile";

const char* const kUnsupportedAggregator = "Defaulting back to average metric for unsupported aggregator type ";

}  // namespace

MetricDefinition::MetricDefinition(MetricTimeRollupType timeRollup, MetricClusterRollupType clusterRollup,
                                   MetricHoleHandlingType holeHandling, MetricAggregatorType aggregator,
                                   const Logger& logger)
    : logger_(logger), timeRollupType_(timeRollup), clusterRollupType_(clusterRollup), holeHandlingType_(holeHandling) {
    // Each branch sets metric_, the default included, because reports and rollups dereference it
    // without a null check. A percentile metric needs an estimator and so comes from the other
    // constructor; the PERCENTILE aggregator given here ends in the default branch.
    switch (aggregator) {
        case MetricAggregatorType::SUM:
            metric_.reset(new SumMetric(kSumMetricName));
            break;
        case MetricAggregatorType::AVERAGE:
        case MetricAggregatorType::ADVANCED_AVERAGE:
            metric_.reset(new AverageMetric(kAverageMetricName));
            break;
        default:
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::ERROR) << kUnsupportedAggregator << static_cast<int>(aggregator);
            metric_.reset(new AverageMetric(kInvalidAverageMetricName));
            break;
    }
}

MetricDefinition::MetricDefinition(MetricTimeRollupType timeRollup, MetricClusterRollupType clusterRollup,
                                   MetricHoleHandlingType holeHandling, const ExtendedPSquareAccumulator& accumulator,
                                   unsigned short index, const Logger& logger)
    : logger_(logger),
      timeRollupType_(timeRollup),
      clusterRollupType_(clusterRollup),
      holeHandlingType_(holeHandling),
      metric_(new PercentileMetric(kPercentileMetricName, accumulator, index)) {}

MetricDefinition::~MetricDefinition() = default;

// The controller knows no current-value rollup; such metrics roll up as sums.
void MetricDefinition::populateMetricIdentifier(com::orrisant::ee::dto::pb::RawMetricIdentifier& identifier) const {
    // Each choice tests for particular values and lets the rest fall to the other text, so a value
    // outside the enumeration still gives a complete identifier: AVERAGE, INDIVIDUAL and
    // REGULAR_COUNTER. CURRENT gives SUM.
    const bool sumsOverTime =
        timeRollupType_ == MetricTimeRollupType::SUM || timeRollupType_ == MetricTimeRollupType::CURRENT;
    identifier.set_timerolluptype(sumsOverTime ? kSum : kAverage);
    identifier.set_clusterrolluptype(clusterRollupType_ == MetricClusterRollupType::COLLECTIVE ? kCollective
                                                                                               : kIndividual);
    identifier.set_holetype(holeHandlingType_ == MetricHoleHandlingType::RATE_COUNTER ? kRateCounter : kRegularCounter);
}

void MetricDefinition::rollupMetric(velanor::pb::Agent::MetricDataRequest& request) {
    // An empty metric is not passed on, so its rollup count stands still and its allowance of
    // early empty minutes is not used up here.
    if (!metric_->empty()) {
        metric_->rollup(request);
    }
}

// Leaves the decision to the metric: its first five rollups go through even when empty, later ones
// only with data.
void MetricDefinition::forceRollupMetric(velanor::pb::Agent::MetricDataRequest& request) { metric_->rollup(request); }

}  // namespace metrics
}  // namespace agent
}  // namespace vln
