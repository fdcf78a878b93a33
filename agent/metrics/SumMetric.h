#pragma once

#include <cstdint>
#include <string>

#include "agent/metrics/Metric.h"

namespace vln {
namespace agent {
namespace metrics {

class MetricDefinition;

// Adds up every value of the minute and sends the total as one observation.
class SumMetric : public Metric {
public:
    bool empty() const override;
    // The minute's total so far.
    std::int64_t total() const { return total_; }

protected:
    void onReport(std::int64_t value) override;
    void onAggregatedReport(std::int64_t value, std::int64_t n) override;
    void onReportValues(const ReportedValues& values) override;
    void populate(velanor::pb::Agent::Metric* element) const override;
    void onClear() override;

private:
    friend class MetricDefinition;
    explicit SumMetric(const std::string& name);

    std::int64_t total_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
