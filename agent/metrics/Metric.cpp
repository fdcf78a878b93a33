/*
 * Runs the minute of a metric: reports add to a common count and go on to the subclass through
 * hooks, then the rollup decides whether the minute is sent, lets the subclass write its values
 * and starts again from zero. The optional hooks do nothing here.
 */
#include "agent/metrics/Metric.h"

#include "agent/metrics/WrappingArithmetic.h"

namespace vln {
namespace agent {
namespace metrics {

namespace {

// A new metric sends even empty minutes this many times, so that the controller sees it
// early; afterwards only minutes with data are sent.
constexpr std::uint16_t kCountedRollups = 5;

}  // namespace

Metric::Metric(const std::string& name)
    : name_(name),
      id_(0),
      registrationState_(MetricRegistrationState::UNREGISTERED),
      rollupCount_(0),
      reportCount_(0) {}

Metric::~Metric() = default;

std::int64_t Metric::count() const { return reportCount_; }

bool Metric::empty() const { return count() == 0; }

void Metric::report(std::int64_t value) {
    reportCount_ = wrappingAdd(reportCount_, 1);
    onReport(value);
}

void Metric::aggregatedReport(std::int64_t value, std::int64_t n) {
    reportCount_ = wrappingAdd(reportCount_, n);
    onAggregatedReport(value, n);
}

void Metric::reportValues(const ReportedValues& values) {
    // Without a value, min and max still hold their opposite starting extremes, which must not
    // reach the subclass.
    if (values.count == 0) {
        return;
    }
    reportCount_ = wrappingAdd(reportCount_, values.count);
    onReportValues(values);
}

void Metric::rollup(velanor::pb::Agent::MetricDataRequest& request) {
    // Rollups one to five pass even when empty and count even while unregistered; from the sixth
    // on an empty minute returns here.
    if (rollupCount_ < kCountedRollups) {
        ++rollupCount_;
    } else if (empty()) {
        return;
    }
    onRollup();
    if (registrationState_ == MetricRegistrationState::REGISTERED) {
        velanor::pb::Agent::Metric* element = request.add_data();
        element->set_metricid(id_);
        populate(element);
    }
    // Reset even when nothing was sent, so values gathered before registration are not carried
    // into a later minute.
    reportCount_ = 0;
    onClear();
}

void Metric::onReport(std::int64_t) {}

void Metric::onAggregatedReport(std::int64_t, std::int64_t) {}

void Metric::onReportValues(const ReportedValues&) {}

void Metric::onRollup() {}

void Metric::onClear() {}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
