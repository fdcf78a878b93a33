/*
 * Reports several response time percentiles out of one shared estimator. The constructor makes one
 * definition per percentile, at the same index as in percentiles_, and registerUnder supplies the
 * path prefix before registering them. Values enter through aggregatedReport, and onRollup sends
 * from the estimator and then empties it.
 */
#include "agent/metrics/PercentileMetrics.h"

#include "agent/metrics/MetricRegistry.h"
#include "agent/metrics/MetricTypes.h"

namespace vln {
namespace agent {
namespace metrics {

namespace {

const char* const kPercentileLeaf = " Percentile Response Time (ms)";

// The ordinal suffix as the controller's existing paths spell it: only 1, 2 and 3 differ.
const char* ordinalSuffix(unsigned short percentile) {
    switch (percentile) {
        case 1:
            return "st";
        case 2:
            return "nd";
        case 3:
            return "rd";
        default:
            return "th";
    }
}

}  // namespace

PercentileMetrics::PercentileMetrics(MetricRegistry& registry, const std::vector<unsigned short>& percentiles)
    : MetricContainer(registry), accumulator_(percentiles), percentiles_(percentiles) {
    definitions_.reserve(percentiles_.size());
    for (unsigned short index = 0; index < percentiles_.size(); ++index) {
        definitions_.emplace_back(MetricTimeRollupType::AVERAGE, MetricClusterRollupType::INDIVIDUAL,
                                  MetricHoleHandlingType::REGULAR_COUNTER, accumulator_, index, registry.logger());
    }
}

// The registry keeps plain pointers to metrics, so they are forgotten here while definitions_
// still exists.
PercentileMetrics::~PercentileMetrics() { unRegisterIfRegistered(); }

void PercentileMetrics::registerMetrics() {
    for (std::size_t i = 0; i < definitions_.size(); ++i) {
        // Percentile 95 gives the prefix followed by "95th Percentile Response Time (ms)".
        registerMetric(definitions_[i],
                       prefix_ + std::to_string(percentiles_[i]) + ordinalSuffix(percentiles_[i]) + kPercentileLeaf);
    }
}

void PercentileMetrics::unRegisterMetrics() {
    for (MetricDefinition& definition : definitions_) {
        forgetMetric(definition);
    }
}

void PercentileMetrics::onRollup(velanor::pb::Agent::MetricDataRequest& request) {
    for (MetricDefinition& definition : definitions_) {
        definition.forceRollupMetric(request);
    }
    // Cleared only after the loop, because every definition reads this estimator; clearing earlier
    // would leave later percentiles without their samples.
    accumulator_.clear();
}

void PercentileMetrics::registerUnder(const std::string& prefix) {
    // Kept even when nothing registers now; metrics already registered stay under their old paths.
    prefix_ = prefix;
    if (!registered() && canRegisterMetrics()) {
        setRegistered(true);
        registerMetrics();
    }
}

void PercentileMetrics::unRegisterIfRegistered() {
    if (registered()) {
        PercentileMetrics::unRegisterMetrics();
        setRegistered(false);
    }
}

void PercentileMetrics::aggregatedReport(std::int64_t value, std::int64_t count) {
    accumulator_.aggregatedReport(value, count);
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
