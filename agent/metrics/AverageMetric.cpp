/*
 * Accumulates a minute's values into a sum, extremes and the latest value, whether they come
 * singly, as repeats of one value or already summarised. The number of reports is not kept here
 * but read through count() when the metric is written out.
 */
#include "agent/metrics/AverageMetric.h"

#include <algorithm>
#include <limits>

#include "agent/metrics/WrappingArithmetic.h"

namespace vln {
namespace agent {
namespace metrics {

namespace {

// The extremes before any value: every value replaces them, and they are sent as 0 if none came.
constexpr std::int64_t kAverageNoMinimum = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kAverageNoMaximum = std::numeric_limits<std::int64_t>::min();

}  // namespace

AverageMetric::AverageMetric(const std::string& name)
    : Metric(name), total_(0), min_(kAverageNoMinimum), max_(kAverageNoMaximum), last_(0) {}

void AverageMetric::onReport(std::int64_t value) {
    // Sums go through wrappingAdd because overflow in a plain signed addition is undefined
    // behaviour.
    total_ = wrappingAdd(total_, value);
    observe(value);
}

void AverageMetric::onAggregatedReport(std::int64_t value, std::int64_t n) {
    // Value 20 with n = 3 adds 60 to the total, but is observed once, since repeats cannot change
    // the extremes or the latest value.
    total_ = wrappingAdd(total_, wrappingMultiply(value, n));
    observe(value);
}

void AverageMetric::onReportValues(const ReportedValues& values) {
    total_ = wrappingAdd(total_, values.total);
    min_ = std::min(min_, values.min);
    max_ = std::max(max_, values.max);
    last_ = values.last;
}

void AverageMetric::observe(std::int64_t value) {
    min_ = std::min(min_, value);
    max_ = std::max(max_, value);
    last_ = value;
}

void AverageMetric::populate(velanor::pb::Agent::Metric* element) const {
    element->set_sum(total_);
    element->set_count(count());
    element->set_min(min_ == kAverageNoMinimum ? 0 : min_);
    element->set_max(max_ == kAverageNoMaximum ? 0 : max_);
    element->set_current(last_);
}

void AverageMetric::onClear() {
    total_ = 0;
    // The extremes return to their sentinels, not to 0: starting from 0, a minute with 5 and 9
    // would show a minimum of 0.
    min_ = kAverageNoMinimum;
    max_ = kAverageNoMaximum;
    last_ = 0;
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
