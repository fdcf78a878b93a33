/*
 * Turns one percentile of a shared estimator into a metric element, reading the estimator at the
 * moment of sending and keeping no values itself.
 */
#include "agent/metrics/PercentileMetric.h"

#include "agent/metrics/ExtendedPSquareAccumulator.h"
#include "agent/metrics/WrappingArithmetic.h"

namespace vln {
namespace agent {
namespace metrics {

PercentileMetric::PercentileMetric(const std::string& name, const ExtendedPSquareAccumulator& accumulator,
                                   unsigned short index)
    : Metric(name), accumulator_(accumulator), index_(index) {}

std::int64_t PercentileMetric::count() const { return static_cast<std::int64_t>(accumulator_.count()); }

void PercentileMetric::populate(velanor::pb::Agent::Metric* element) const {
    const std::int64_t estimate = accumulator_.percentileValue(index_);
    const std::int64_t samples = count();
    // The sum is made up so that sum divided by count gives the percentile back: an estimate of
    // 250 over 4 samples sends 1000.
    element->set_sum(wrappingMultiply(estimate, samples));
    element->set_count(samples);
    element->set_min(accumulator_.min());
    element->set_max(accumulator_.max());
    element->set_current(estimate);
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
