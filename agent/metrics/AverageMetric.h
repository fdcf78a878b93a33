#pragma once

#include <cstdint>
#include <string>

#include "agent/metrics/Metric.h"

namespace vln {
namespace agent {
namespace metrics {

class MetricDefinition;

// Keeps total, count, extremes and the latest value of the minute; the controller derives
// the average. Both extremes come from the minute's values alone, negative ones included.
class AverageMetric : public Metric {
protected:
    void onReport(std::int64_t value) override;
    void onAggregatedReport(std::int64_t value, std::int64_t n) override;
    void onReportValues(const ReportedValues& values) override;
    void populate(velanor::pb::Agent::Metric* element) const override;
    void onClear() override;

private:
    friend class MetricDefinition;
    explicit AverageMetric(const std::string& name);

    void observe(std::int64_t value);

    std::int64_t total_;
    std::int64_t min_;
    std::int64_t max_;
    std::int64_t last_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
