#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AppAgentMetricData.pb.h"
#include "agent/metrics/ExtendedPSquareAccumulator.h"
#include "agent/metrics/MetricContainer.h"
#include "agent/metrics/MetricDefinition.h"

namespace vln {
namespace agent {
namespace metrics {

// One response-time metric per configured percentile, all estimated by one shared estimator
// that starts afresh each minute. It never registers by itself: its owner registers it with
// the owner's prefix. No lock of its own: the owner uses it only under the owner's report
// mutex.
class PercentileMetrics : public MetricContainer {
public:
    // The percentiles must be in increasing order, without repeats, none above 100.
    PercentileMetrics(MetricRegistry& registry, const std::vector<unsigned short>& percentiles);
    // Forgets its metrics when registered.
    ~PercentileMetrics() override;

    void registerMetrics() override;
    void unRegisterMetrics() override;
    // Every percentile goes into the upload, then the estimator forgets the minute's samples.
    void onRollup(velanor::pb::Agent::MetricDataRequest& request) override;

    // Takes the owner's prefix and registers once, when registration is allowed.
    void registerUnder(const std::string& prefix);
    // Forgets the metrics when registered, after which they may register again.
    void unRegisterIfRegistered();

    void report(std::int64_t value) { accumulator_.report(value); }
    // count samples of value.
    void aggregatedReport(std::int64_t value, std::int64_t count);

private:
    std::string prefix_;
    ExtendedPSquareAccumulator accumulator_;
    const std::vector<unsigned short> percentiles_;
    // Each reads accumulator_: declared after it, they are destroyed before it.
    std::vector<MetricDefinition> definitions_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
