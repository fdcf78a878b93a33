#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "AppAgentMetricData.pb.h"
#include "agent/metrics/MetricTypes.h"
#include "agent/metrics/WrappingArithmetic.h"

namespace vln {
namespace agent {
namespace metrics {

// Values reported one after another, summed up to be reported into a metric at once: their
// number, wrapping total, extremes and the latest.
struct ReportedValues {
    std::int64_t count = 0;
    std::int64_t total = 0;
    std::int64_t min = std::numeric_limits<std::int64_t>::max();
    std::int64_t max = std::numeric_limits<std::int64_t>::min();
    std::int64_t last = 0;

    void add(std::int64_t value) {
        ++count;
        total = wrappingAdd(total, value);
        min = std::min(min, value);
        max = std::max(max, value);
        last = value;
    }
};

// The numbers reported into one metric during one minute, written into one element of the
// metric upload at the minute rollup. Not thread-safe: every report, rollup and registration
// change of one metric must be serialised by its callers.
class Metric {
public:
    Metric(const Metric&) = delete;
    Metric& operator=(const Metric&) = delete;
    virtual ~Metric();

    virtual std::int64_t count() const;
    virtual bool empty() const;

    void report(std::int64_t value);
    void aggregatedReport(std::int64_t value, std::int64_t n);
    // Leaves the metric as reporting each of the values in turn would.
    void reportValues(const ReportedValues& values);

    // Appends this minute's values when registered, then starts a new minute. The first few
    // rollups always count; after them an empty minute is skipped altogether.
    void rollup(velanor::pb::Agent::MetricDataRequest& request);

    const std::string& name() const { return name_; }
    std::int64_t id() const { return id_; }
    void setId(std::int64_t id) { id_ = id; }
    MetricRegistrationState registrationState() const { return registrationState_; }
    void setRegistrationState(MetricRegistrationState state) { registrationState_ = state; }
    std::uint16_t rollupCount() const { return rollupCount_; }
    std::int64_t reportCount() const { return reportCount_; }

protected:
    explicit Metric(const std::string& name);

    virtual void onReport(std::int64_t value);
    virtual void onAggregatedReport(std::int64_t value, std::int64_t n);
    // Called with at least one value.
    virtual void onReportValues(const ReportedValues& values);
    virtual void onRollup();
    virtual void populate(velanor::pb::Agent::Metric* element) const = 0;
    virtual void onClear();

private:
    const std::string name_;
    std::int64_t id_;
    MetricRegistrationState registrationState_;
    std::uint16_t rollupCount_;
    std::int64_t reportCount_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
