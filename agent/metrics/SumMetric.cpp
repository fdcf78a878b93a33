/*
 * Keeps a single running 64-bit total that single, repeated and batched reports all add to. The
 * additions wrap on overflow, so an extreme total changes sign rather than causing undefined
 * behaviour.
 */
#include "agent/metrics/SumMetric.h"

#include "agent/metrics/WrappingArithmetic.h"

namespace vln {
namespace agent {
namespace metrics {

SumMetric::SumMetric(const std::string& name) : Metric(name), total_(0) {}

// Reports that cancel out leave nothing worth sending.
bool SumMetric::empty() const { return total_ == 0; }

void SumMetric::onReport(std::int64_t value) { total_ = wrappingAdd(total_, value); }

// A value of 5 reported 3 times adds 15, as three single reports would.
void SumMetric::onAggregatedReport(std::int64_t value, std::int64_t n) {
    total_ = wrappingAdd(total_, wrappingMultiply(value, n));
}

void SumMetric::onReportValues(const ReportedValues& values) { total_ = wrappingAdd(total_, values.total); }

// Reports of 3 and 4 are sent as sum, min, max and current 7 with count 1.
void SumMetric::populate(velanor::pb::Agent::Metric* element) const {
    element->set_sum(total_);
    element->set_count(1);
    element->set_min(total_);
    element->set_max(total_);
    element->set_current(total_);
}

void SumMetric::onClear() { total_ = 0; }

}  // namespace metrics
}  // namespace agent
}  // namespace vln
